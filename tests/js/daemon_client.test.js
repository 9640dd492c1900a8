'use strict';
// stopDaemon, daemonSearch, daemonStatus, daemonRefresh and startDaemonElevated against a scripted daemon.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadAddon, variant } = require('./support');
const { useTestPipe, startScriptedDaemon } = require('./daemon_support');

const addon = loadAddon();

// Runs `body` with a scripted daemon answering `replies` on a fresh test socket.
async function withDaemon(replies, body) {
  useTestPipe();
  const daemon = await startScriptedDaemon(replies);
  try {
    await body(daemon);
  } finally {
    await daemon.stop();
  }
}

test('without a daemon every call reports that nothing answered', async () => {
  useTestPipe();
  assert.equal(addon.stopDaemon(), false);
  assert.equal(addon.daemonSearch('a'), null);
  assert.equal(addon.daemonStatus(), null);
  await assert.rejects(addon.daemonRefresh(), { message: 'daemon 未运行', code: 'GenericFailure' });
  // The Windows variant gets as far as the elevation prompt, which this system does not have. Windows has
  // it and would start the program built beside the module: win32/windows_host.test.js starts a copy.
  if (process.platform === 'win32') return;
  const elevated = variant === 'win32' ?
    /^启动 daemon 失败: / : /^startDaemonElevated 仅适用于 Windows；其它平台使用 startDaemon$/;
  assert.throws(() => addon.startDaemonElevated(), { message: elevated, code: 'GenericFailure' });
});

test('daemonSearch sends one search line and reads results up to the done line', async () => {
  const reply = [
    'RESULT /Applications/Mail.app', 'NOT A REPLY', 'RESULT /notes/a b.txt\r',
    'RESULT /x/Tool.APP', 'RESULT /x/setup.exe', 'RESULT /x/link.lnk', 'RESULT app', 'DONE 4294967298 1.50',
    'RESULT /after/done.app', '',
  ].join('\n');
  const replies = { 'SEARCH / 50 a b': reply, 'SEARCH / 7 x  y': 'DONE 0 0\n', 'SEARCH / 50 e': 'RESULT /a\nERR 失败\n' };
  await withDaemon(replies, async (daemon) => {
    const output = addon.daemonSearch('a b', undefined);
    assert.deepEqual(output, {
      results: [
        { path: '/Applications/Mail.app', isDir: false, isApp: true },
        { path: '/notes/a b.txt', isDir: false, isApp: false },
        { path: '/x/Tool.APP', isDir: false, isApp: false },
        { path: '/x/setup.exe', isDir: false, isApp: true },
        { path: '/x/link.lnk', isDir: false, isApp: true },
        { path: 'app', isDir: false, isApp: false },
      ],
      totalFound: 2,
      elapsedMs: 1.5,
    });
    // A line break inside the query must not split the request line.
    assert.deepEqual(addon.daemonSearch('x\r\ny', 7), { results: [], totalFound: 0, elapsedMs: 0 });
    // An error line ends the reply and is otherwise ignored.
    assert.deepEqual(addon.daemonSearch('e', null),
      { results: [{ path: '/a', isDir: false, isApp: false }], totalFound: 0, elapsedMs: 0 });
    assert.throws(() => addon.daemonSearch(5), { code: 'StringExpected' });
    assert.deepEqual(await daemon.requests(3), ['SEARCH / 50 a b\n', 'SEARCH / 7 x  y\n', 'SEARCH / 50 e\n']);
  });
});

test('daemonSearch keeps no more results than its limit, however many the daemon sends', async () => {
  const flood = Array.from({ length: 5000 }, (_, i) => `RESULT /r${i}`).join('\n');
  await withDaemon({ 'SEARCH / 10 r': `${flood}\nDONE 5000 2.00\n` }, async () => {
    const output = addon.daemonSearch('r', 10);
    assert.deepEqual(output.results.map((r) => r.path), Array.from({ length: 10 }, (_, i) => `/r${i}`));
    assert.equal(output.totalFound, 5000);
  });
});

test('daemonStatus takes the first status line and is null without one', async () => {
  await withDaemon({ STATUS: 'GARBAGE\nSTATUS 4294967297 7 3 0.5\n' }, async (daemon) => {
    assert.deepEqual(addon.daemonStatus(), { total: 1, files: 7, dirs: 3, elapsedSecs: 0.5 });
    assert.deepEqual(await daemon.requests(1), ['STATUS\n']);
  });
  for (const reply of ['ERR 正在加载索引\n', '']) {
    await withDaemon({ STATUS: reply }, async () => {
      assert.equal(addon.daemonStatus(), null, JSON.stringify(reply));
    });
  }
});

test('stopDaemon is true for any answer, even a connection closed without a line', async () => {
  for (const reply of ['OK\n', '', 'ERR no\n']) {
    await withDaemon({ STOP: reply }, async (daemon) => {
      assert.equal(addon.stopDaemon(), true);
      assert.deepEqual(await daemon.requests(1), ['STOP\n']);
    });
  }
});

test('daemonRefresh settles on the first decisive line', async () => {
  const reason = { code: 'journal-gap', recoverable: false, message: '日志已截断' };
  const cases = [
    { reply: 'REFRESHED 4294967299 1 1 2.5\n', resolves: { refreshedVolumes: 3, failedVolumes: 1, needsElevation: true, elapsedSecs: 2.5 } },
    { reply: 'GARBAGE\nRESULT /x\nREFRESHED 1 0 0 0.5\n', resolves: { refreshedVolumes: 1, failedVolumes: 0, needsElevation: false, elapsedSecs: 0.5 } },
    { reply: 'ERR 刷新失败\n', rejects: { message: '刷新失败', code: 'GenericFailure' } },
    { reply: `ERR_V2 1 ${JSON.stringify(reason)}\n`, rejects: { message: '日志已截断', code: 'journal-gap', recoverable: false } },
    { reply: 'OK\n', rejects: { message: 'daemon refresh 未返回完成状态', code: 'GenericFailure' } },
    { reply: '', rejects: { message: 'daemon refresh 未返回完成状态', code: 'GenericFailure' } },
  ];
  for (const c of cases) {
    await withDaemon({ REFRESH: c.reply }, async (daemon) => {
      if (c.resolves) {
        assert.deepEqual(await addon.daemonRefresh(), c.resolves, c.reply);
      } else {
        const error = await addon.daemonRefresh().then(() => null, (e) => e);
        assert.ok(error instanceof Error, c.reply);
        for (const [key, value] of Object.entries(c.rejects)) assert.equal(error[key], value, `${c.reply} ${key}`);
      }
      assert.deepEqual(await daemon.requests(1), ['REFRESH\n']);
    });
  }
});

test('startDaemonElevated reports a running daemon and otherwise refuses', async () => {
  await withDaemon({ STATUS: 'ERR 正在加载索引\n' }, async () => {
    assert.throws(() => addon.startDaemonElevated('/x'), { message: 'daemon 已在运行中', code: 'GenericFailure' });
  });
  assert.throws(() => addon.startDaemonElevated(3), { code: 'StringExpected' });
});
