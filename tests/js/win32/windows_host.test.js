'use strict';
// What only the module built for Windows, loaded by a Windows node.exe, can show: the real quelmar-search.exe
// started beside it over named pipes, the elevated start through the shell, and names beyond ASCII through
// the UTF-16 calls of every path. Everything lives in scratch directories below node's temporary directory.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { addonPath, literal, makeTree, runWithAddon, UNTIL_LIFECYCLE } = require('../support');

const skip = process.platform === 'win32' ? false : 'Windows only: the module of the Windows build in a Windows node.exe';
const program = path.join(path.dirname(addonPath), 'quelmar-search.exe');
const failure = (message) => ({ name: 'Error', code: 'GenericFailure', message, isError: true });
// Only a daemon that hangs makes a scenario wait this long.
const SCENARIO_LIMIT_MS = 120000;
let nextSuffix = 0;

function scratch(t, layout = {}) {
  const dir = makeTree(layout);
  t.after(() => fs.rmSync(dir, { recursive: true, force: true, maxRetries: 20 }));
  return dir;
}

// The environment of a child that talks to a daemon of its own: a test pipe, a private LOCALAPPDATA, and no
// variable that would change how a start goes.
function daemonEnv(dir, extra = {}) {
  const env = { ...process.env };
  for (const name of ['_MFT_DAEMON', '_MFT_ALLOW_UNELEVATED_DAEMON', '_MFT_TEST_ELEVATION']) delete env[name];
  return { ...env, _MFT_TEST_PIPE_SUFFIX: `js-win-${process.pid}-${nextSuffix++}`, LOCALAPPDATA: path.join(dir, 'app'), ...extra };
}

function isRunning(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

test('the add-on starts the quelmar-search.exe beside it, searches it and stops it', { skip }, async (t) => {
  const dir = scratch(t, {
    vol: { docs: { 'quarterly-report.txt': 'q' }, 'readme.txt': 'r' },
    journal: {}, cache: {}, app: {}, module: {},
  });
  // The module starts the program of its own directory.
  const addon = path.join(dir, 'module', path.basename(addonPath));
  fs.copyFileSync(addonPath, addon);
  fs.copyFileSync(program, path.join(dir, 'module', 'quelmar-search.exe'));
  const root = path.join(dir, 'vol');
  const env = daemonEnv(dir, {
    _MFT_TEST_CACHE_ROOT: path.join(dir, 'cache'),
    _MFT_TEST_JOURNAL_DIR: path.join(dir, 'journal'),
    _MFT_TEST_DAEMON_ROOTS: root,
  });
  let daemonPid = null;
  t.after(() => { if (daemonPid !== null && isRunning(daemonPid)) process.kill(daemonPid); });
  const round = runWithAddon(`
    ${UNTIL_LIFECYCLE}
    report('start', thrown(() => addon.startDaemon(${literal(root)})));
    const ready = await until('ready');
    report('ready', { lifecycle: ready.lifecycle, platform: ready.platform, instance: ready.daemonInstanceId });
    report('search', addon.daemonSearch('quarterly', 10)?.results.map((hit) => hit.path));
    report('again', thrown(() => addon.startDaemon(${literal(root)})));
    report('stop', addon.stopDaemon());
    report('after', (await until('stopped')).lifecycle);`, { env, addon, timeout: SCENARIO_LIMIT_MS });
  daemonPid = Number(/^d-(\d+)-/.exec(round.reports.ready?.instance ?? '')?.[1] ?? NaN) || null;
  assert.equal(round.status, 0, round.stderr.join('\n'));
  assert.deepEqual(round.reports, {
    start: null,
    ready: { lifecycle: 'ready', platform: 'win32', instance: round.reports.ready.instance },
    search: [path.join(root, 'docs', 'quarterly-report.txt')],
    again: failure('daemon 已在运行中'),
    stop: true,
    after: 'stopped',
  });
  assert.notEqual(daemonPid, null, round.reports.ready.instance);
  for (let attempt = 0; attempt < 200 && isRunning(daemonPid); attempt++) await new Promise((r) => setTimeout(r, 50));
  assert.equal(isRunning(daemonPid), false, `daemon ${daemonPid} still runs`);
  const log = fs.readFileSync(path.join(dir, 'app', 'norvex', 'logs', 'daemon.log'), 'utf8');
  assert.match(log, new RegExp(`^监听管道: \\\\\\\\\\.\\\\pipe\\\\norvex-daemon-test-${env._MFT_TEST_PIPE_SUFFIX}$`, 'm'));
  assert.doesNotMatch(log, /^ELEVATION_LAUNCHER /m);
});

test('the elevated start refuses a root with a double quote, and without the program the shell fails with 2', { skip }, (t) => {
  const dir = scratch(t, { app: {}, module: {} });
  const addon = path.join(dir, 'module', path.basename(addonPath));
  fs.copyFileSync(addonPath, addon);
  const child = runWithAddon(`
    report('quote', thrown(() => addon.startDaemonElevated('C:\\\\"x"')));
    report('missing', thrown(() => addon.startDaemonElevated(${literal(dir)})));
    report('after', addon.searchStatus().lifecycle);
    report('again', thrown(() => addon.startDaemonElevated()));`,
  { env: daemonEnv(dir, { PATH: path.join(dir, 'module') }), addon });
  assert.equal(child.status, 0, child.stderr.join('\n'));
  const missing = failure('UAC 启动 daemon 失败或被取消 (ShellExecuteW=2, binary=quelmar-search.exe)');
  // A second start would find "daemon 正在启动" if the failed one had left its record.
  assert.deepEqual(child.reports, {
    quote: failure('daemon root 不能包含双引号'), missing, after: 'stopped', again: missing,
  });
});

// Each name is its own segment of the tree and of the root and cache paths above it.
const NAMES = ['Été 2024', '写真', 'a b'];

test('names beyond ASCII and with blanks are built, searched, saved and loaded byte for byte', { skip }, (t) => {
  const dir = scratch(t);
  const root = path.join(dir, ...NAMES);
  fs.mkdirSync(root, { recursive: true });
  for (const name of NAMES) fs.writeFileSync(path.join(root, `${name}.txt`), name);
  const cache = path.join(dir, ...NAMES, '..', 'cache 缓存', 'idx');
  const hits = NAMES.map((name) => path.join(root, `${name}.txt`));
  const body = (call) => `
    const index = await addon.${call}(${literal(root)}, ${literal(cache)});
    const built = index.index ?? index;
    report('mode', index.mode ?? null);
    report('files', built.search('.txt').results.map((hit) => hit.path).sort());
    report('byName', ${literal(NAMES)}.map((name) => built.search(name).results.map((hit) => hit.path)));`;
  for (const call of ['buildIndexCached', 'buildIndexCachedV2']) {
    const first = runWithAddon(body(call), { env: daemonEnv(dir) });
    const again = runWithAddon(body(call), { env: daemonEnv(dir) });
    for (const run of [first, again]) {
      assert.equal(run.status, 0, run.stderr.join('\n'));
      assert.deepEqual(run.reports.files, [...hits].sort(), call);
      // Each name finds its own file, whatever else it matches in the paths above it.
      hits.forEach((hit, i) => assert.ok(run.reports.byName[i].includes(hit), `${call} ${NAMES[i]}`));
    }
    if (call === 'buildIndexCached') {
      // Whole lines: a line end of the C runtime's text mode would leave a carriage return before '\n'.
      const lines = (run, start) => run.stdout.filter((line) => line.startsWith(start));
      assert.equal(lines(first, '缓存已保存: ').length, 1, first.stdout.join('\n'));
      assert.match(lines(first, '缓存已保存: ')[0], /^缓存已保存: \d+\.\dMB -> \d+\.\dMB \(压缩率 \d+%\), 耗时 \d+\.\d\ds$/);
      assert.equal(lines(again, '缓存已加载: ').length, 1, again.stdout.join('\n'));
      assert.match(lines(again, '缓存已加载: ')[0], /^缓存已加载: 4 条目 \(3 文件, 1 目录\), 耗时 \d+\.\d\ds$/);
    } else {
      assert.deepEqual([first.reports.mode, again.reports.mode], ['fully-rebuilt', 'loaded-cache']);
    }
  }
});
