'use strict';
// startDaemon and startDaemonElevated of the Windows variant: the plain start runs the program beside the
// module (else the one on PATH) with leave to serve unelevated; both share the pending-launch record.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { addonPath, onlyFor, posixOnly, programName, runWithAddon, systemErrors } = require('../support');
const { useTestPipe, startScriptedDaemon } = require('../daemon_support');

const skip = onlyFor('win32', 'the macOS variant starts the daemon from the host\'s directory or PATH, never elevated');
const skipOnWindows = (why) => skip || posixOnly(why);
const failure = (message) => ({ name: 'Error', code: 'GenericFailure', message, isError: true });
const SEPARATOR = '\x1f';

// A directory holding a copy of the module and, unless `withProgram` is false, a fake quelmar-search that
// records each start: its arguments joined by SEPARATOR, the variable, and its three stream targets.
function moduleCopy(t, { withProgram = true } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'norvex-win-launch-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const addon = path.join(dir, path.basename(addonPath));
  fs.copyFileSync(addonPath, addon);
  const log = path.join(dir, 'launches.log');
  if (withProgram) writeFakeProgram(dir, log);
  const launches = () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').filter(Boolean) : []);
  return { dir, addon, log, launches };
}

function writeFakeProgram(dir, log) {
  fs.writeFileSync(path.join(dir, 'quelmar-search'), [
    '#!/bin/sh',
    `streams="$(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2)"`,
    `args=""; for a in "$@"; do args="$args$a${SEPARATOR}"; done`,
    `printf '%s|%s|%s\\n' "$args" "$_MFT_ALLOW_UNELEVATED_DAEMON" "$streams" >> '${log}'`,
    '',
  ].join('\n'), { mode: 0o755 });
}

const launched = (...args) => `${args.map((arg) => arg + SEPARATOR).join('')}|1|/dev/null /dev/null /dev/null`;

// Waits in the child until the log holds `count` lines.
const WAIT_FOR = `
  const waitFor = async (log, count) => {
    for (let i = 0; i < 500; i++) {
      const fs = require('node:fs');
      const lines = fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\\n').filter(Boolean) : [];
      if (lines.length >= count) return lines.length;
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
    return -1;
  };`;

function run(copy, body, env = {}) {
  useTestPipe();
  return runWithAddon(`${WAIT_FOR}\n${body}`, { addon: copy.addon, env: { ...process.env, ...env } });
}

test('the program beside the module gets the root as given, leave to run unelevated and null streams', {
  skip: skipOnWindows('the shell-script fake program'),
}, (t) => {
  const copy = moduleCopy(t);
  const roots = ['D:\\', 'C:\\with blank', 'a "quoted" root', 'C:\\trailing\\'];
  const child = run(copy, `
    const clock = (s) => { process.env._MFT_TEST_LAUNCH_CLOCK_OFFSET_MS = String(s * 1000); };
    report('default', thrown(() => addon.startDaemon()));
    report('count', await waitFor(${JSON.stringify(copy.log)}, 1));
    report('pending', thrown(() => addon.startDaemon('X:\\\\')));
    ${roots.map((root, i) => `clock(${(i + 1) * 180}); report('r${i}', thrown(() => addon.startDaemon(${JSON.stringify(root)})));`).join('\n')}
    report('all', await waitFor(${JSON.stringify(copy.log)}, ${roots.length + 1}));`);
  assert.equal(child.status, 0, child.stderr.join('\n'));
  assert.equal(child.reports.default, null);
  assert.deepEqual(child.reports.pending, failure('daemon 正在启动'));
  roots.forEach((root, i) => assert.equal(child.reports[`r${i}`], null, root));
  // Each start is its own process: they log in any order.
  assert.deepEqual(copy.launches().sort(),
    [launched('daemon', '-r', '/'), ...roots.map((root) => launched('daemon', '-r', root))].sort());
});

test('without the program anywhere the start fails with its name and leaves no record', { skip }, (t) => {
  const copy = moduleCopy(t, { withProgram: false });
  const child = run(copy, `
    report('first', thrown(() => addon.startDaemon()));
    report('second', thrown(() => addon.startDaemon()));
    report('status', addon.searchStatus().lifecycle);`, { PATH: copy.dir });
  const failed = failure(`非提权启动 daemon 失败 (${programName}): ${systemErrors.notFound}`);
  assert.deepEqual(child.reports, { first: failed, second: failed, status: 'stopped' });
});

test('the program is looked up on PATH when none is beside the module', {
  skip: skipOnWindows('the shell-script fake program'),
}, (t) => {
  const copy = moduleCopy(t, { withProgram: false });
  const bin = fs.mkdtempSync(path.join(os.tmpdir(), 'norvex-win-path-'));
  t.after(() => fs.rmSync(bin, { recursive: true, force: true }));
  writeFakeProgram(bin, copy.log);
  const child = run(copy, `
    report('started', thrown(() => addon.startDaemon('C:\\\\')));
    report('count', await waitFor(${JSON.stringify(copy.log)}, 1));`, { PATH: `${bin}${path.delimiter}${process.env.PATH}` });
  assert.deepEqual(child.reports, { started: null, count: 1 });
  assert.deepEqual(copy.launches(), [launched('daemon', '-r', 'C:\\')]);
});

test('a daemon that answers in any way is running, and its record is cleared', { skip }, async (t) => {
  const copy = moduleCopy(t);
  for (const reply of ['STATUS 1 1 0 0.1\n', '']) {
    const socket = useTestPipe();
    const daemon = await startScriptedDaemon({ STATUS: reply });
    try {
      const child = runWithAddon(`
        report('plain', thrown(() => addon.startDaemon()));
        report('elevated', thrown(() => addon.startDaemonElevated()));
        report('status', addon.searchStatus().platform);`, { addon: copy.addon, env: { ...process.env } });
      assert.deepEqual(child.reports.plain, failure('daemon 已在运行中'), socket);
      assert.deepEqual(child.reports.elevated, failure('daemon 已在运行中'), socket);
    } finally {
      await daemon.stop();
    }
  }
  assert.deepEqual(copy.launches(), []);
});

test('the elevated start refuses a root with a double quote and has no prompt here; neither leaves a record', {
  skip: skipOnWindows('Windows has the prompt (windows_host.test.js)'),
}, (t) => {
  const copy = moduleCopy(t);
  const child = run(copy, `
    report('quote', thrown(() => addon.startDaemonElevated('C:\\\\"x"')));
    report('afterQuote', addon.searchStatus());
    report('prompt', thrown(() => addon.startDaemonElevated('C:\\\\')));
    report('afterPrompt', addon.searchStatus().lifecycle);`);
  assert.deepEqual(child.reports.quote, failure('daemon root 不能包含双引号'));
  assert.equal(child.reports.afterQuote.lifecycle, 'stopped');
  assert.equal(child.reports.afterQuote.platform, 'win32');
  assert.match(child.reports.prompt.message, /^启动 daemon 失败: /);
  assert.equal(child.reports.afterPrompt, 'stopped');
  assert.deepEqual(copy.launches(), []);
});
