'use strict';
// searchStatus against scripted daemons: the status document, the fallback to the older request, the
// statuses built when the daemon is absent or answers something unusable, and a socket squatted by
// another user.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { loadAddon, posixOnly, variant } = require('./support');
const { useTestPipe, startScriptedDaemon } = require('./daemon_support');

const addon = loadAddon();

// A status the add-on builds itself; `changes` replaces top-level properties.
function built(changes) {
  return {
    schemaVersion: 1,
    daemonProtocolVersion: null,
    daemonInstanceId: null,
    platform: variant,
    lifecycle: 'stopped',
    daemonReachable: false,
    searchable: false,
    indexRevision: null,
    counts: { total: 0, files: 0, dirs: 0 },
    capabilities: {
      continuousFreshness: false, refreshBarrier: false, incrementalCheckpoint: false, perTargetFreshness: false,
      elevation: 'not-required',
    },
    freshness: {
      mode: 'snapshot', phase: 'not-applicable', needsElevation: false, lastSuccessfulUpdateAtUnixMs: null,
      lastObservedChangeAtUnixMs: null,
    },
    targets: [],
    ...changes,
  };
}

const failed = (message) => built({
  lifecycle: 'failed', daemonReachable: true, reason: { code: 'unknown', recoverable: true, message },
});

// Property order matters to the host as much as the values, so compare the serialised forms.
function assertStatus(actual, expected, label) {
  assert.equal(JSON.stringify(actual), JSON.stringify(expected), label);
}

async function statusFrom(replies, requestCount) {
  useTestPipe();
  const daemon = await startScriptedDaemon(replies);
  try {
    const status = addon.searchStatus();
    return { status, requests: await daemon.requests(requestCount) };
  } finally {
    await daemon.stop();
  }
}

test('without a daemon or a recorded launch the daemon is stopped', () => {
  useTestPipe();
  assertStatus(addon.searchStatus(), built({}));
});

test('a status document is mirrored, with counts saturating at 32 bits', async () => {
  const reason = { code: 'permission', recoverable: true, message: '拒绝访问' };
  const document = {
    schemaVersion: 1, daemonProtocolVersion: 2, daemonInstanceId: 'd-1', platform: 'win32', lifecycle: 'degraded',
    daemonReachable: true, searchable: true, indexRevision: 'r-1',
    counts: { total: 5000000000, files: 7, dirs: 4294967295 },
    capabilities: {
      continuousFreshness: true, refreshBarrier: false, incrementalCheckpoint: true, perTargetFreshness: true,
      elevation: 'required-for-fast-path',
    },
    freshness: {
      mode: 'continuous-usn', phase: 'watching', needsElevation: true, lastSuccessfulUpdateAtUnixMs: '1700000000000',
      lastObservedChangeAtUnixMs: null,
    },
    targets: [
      {
        id: 'C', kind: 'volume', root: 'C:\\', searchable: true, indexRevision: 'r-2', freshnessPhase: 'watching',
        activeGenerationId: 'g-1', durableNextUsn: '42', lastSuccessfulUpdateAtUnixMs: '1', reason,
      },
      { id: 'D', kind: 'volume', root: 'D:\\', searchable: false, indexRevision: null, freshnessPhase: 'degraded',
        lastSuccessfulUpdateAtUnixMs: null },
    ],
    reason: { code: 'io', recoverable: false, message: 'disk' },
  };
  const { status, requests } = await statusFrom({ 'STATUS_V2 1': `STATUS_V2 1 ${JSON.stringify(document)}\n` }, 1);
  assert.deepEqual(requests, ['STATUS_V2 1\n']);
  const [c, d] = document.targets;
  assertStatus(status, {
    ...document,
    counts: { total: 4294967295, files: 7, dirs: 4294967295 },
    targets: [
      {
        id: c.id, kind: c.kind, root: c.root, searchable: c.searchable, indexRevision: c.indexRevision,
        freshnessPhase: c.freshnessPhase, lastSuccessfulUpdateAtUnixMs: c.lastSuccessfulUpdateAtUnixMs,
        activeGenerationId: c.activeGenerationId, durableNextUsn: c.durableNextUsn, reason,
      },
      d,
    ],
  });
});

test('an old daemon is asked again with the older request', async () => {
  const legacy = { daemonProtocolVersion: 1, daemonReachable: true };
  const cases = [
    { reply: 'STATUS 10 7 3 0.5\n', expected: built({ ...legacy, lifecycle: 'ready', searchable: true, counts: { total: 10, files: 7, dirs: 3 } }) },
    { reply: 'ERR 正在加载索引\n', expected: built({ ...legacy, lifecycle: 'starting', reason: { code: 'unknown', recoverable: true, message: '正在加载索引' } }) },
    { reply: '', expected: failed('旧 STATUS 未返回状态') },
    { reply: 'OK\n', expected: failed('旧 STATUS 返回了不兼容的响应类型') },
    { reply: 'GARBAGE\n', expected: failed('unknown response: GARBAGE') },
  ];
  for (const { reply, expected } of cases) {
    // STATUS_V2 gets the scripted daemon's "unknown request: STATUS_V2 1" line.
    const { status, requests } = await statusFrom({ STATUS: reply }, 2);
    assertStatus(status, expected, JSON.stringify(reply));
    assert.deepEqual(requests, ['STATUS_V2 1\n', 'STATUS\n']);
  }
});

test('an unusable answer to the status request is a failed daemon', async () => {
  const reason = JSON.stringify({ code: 'io', recoverable: true, message: 'x' });
  const cases = [
    { reply: '', message: 'STATUS_V2 未返回状态' },
    { reply: 'OK\n', message: 'STATUS_V2 返回了不兼容的响应类型' },
    { reply: `ERR_V2 1 ${reason}\n`, message: 'STATUS_V2 返回了不兼容的响应类型' },
    { reply: 'RESULT /a\nDONE 1 0\n', message: 'STATUS_V2 返回了不兼容的响应类型' },
    { reply: 'ERR 内部错误\n', message: '内部错误' },
    { reply: 'ERR unknown request: STATUS_V2\n', message: 'unknown request: STATUS_V2' },
    { reply: 'GARBAGE\n', message: 'unknown response: GARBAGE' },
    { reply: 'STATUS_V2 2 {}\n', message: 'unsupported STATUS_V2 schema version: 2' },
  ];
  for (const { reply, message } of cases) {
    const { status, requests } = await statusFrom({ 'STATUS_V2 1': reply }, 1);
    assertStatus(status, failed(message), JSON.stringify(reply));
    assert.deepEqual(requests, ['STATUS_V2 1\n']);
  }
});

test('a socket squatted by another user is never talked to', {
  skip: posixOnly('another user (setpriv): under Wine every process has one user and an admin token'),
}, async (t) => {
  if (process.getuid() !== 0) return t.skip('needs root to run the squatting server under another user');
  if (spawnSync('setpriv', ['--version']).status !== 0) return t.skip('needs setpriv to run a server as another user');
  useTestPipe();
  const squatter = await startScriptedDaemon({ STATUS: 'STATUS 1 1 0 0\n', 'STATUS_V2 1': 'ERR forged\n', STOP: 'OK\n' },
    { launcher: ['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups'] });
  try {
    assertStatus(addon.searchStatus(), built({}));
    assert.equal(addon.daemonStatus(), null);
    assert.equal(addon.daemonSearch('secret'), null);
    assert.equal(addon.stopDaemon(), false);
    // The squatter saw four connections and not one byte of a request.
    assert.deepEqual(await squatter.requests(4), ['', '', '', '']);
  } finally {
    await squatter.stop();
  }
});
