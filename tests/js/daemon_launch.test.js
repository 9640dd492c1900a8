'use strict';
// startDaemon and the pending-launch record. Each scenario runs in a fresh node process, since the record
// lives as long as the process; the launch clock is moved with _MFT_TEST_LAUNCH_CLOCK_OFFSET_MS.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {
  posixOnly, programName, readableAddonCopy, runWithAddon, literal, systemErrors, variant,
} = require('./support');
const { useTestPipe, startScriptedDaemon, makeFakeDaemonProgram } = require('./daemon_support');

// What the scenario scripts report for a thrown add-on error.
const failure = (message) => ({ name: 'Error', code: 'GenericFailure', message, isError: true });
const STARTING = failure('daemon 正在启动');
const NULL_STREAMS = '/dev/null /dev/null /dev/null';

// Runs `body` in a new process with PATH set to `searchPath`, on a fresh test socket. The module is a copy
// alone in its directory: the Windows variant would first start the real program built beside it.
function runScenario(t, searchPath, body) {
  useTestPipe();
  const { addon } = readableAddonCopy(t);
  const savedPath = process.env.PATH;
  process.env.PATH = searchPath;
  try {
    return runWithAddon(body, { addon });
  } finally {
    process.env.PATH = savedPath;
  }
}

test('a failed start is reported and leaves no pending launch', (t) => {
  const emptyDir = fs.mkdtempSync(path.join(os.tmpdir(), 'norvex-no-daemon-'));
  t.after(() => fs.rmSync(emptyDir, { recursive: true, force: true }));
  const child = runScenario(t, emptyDir, `
    report('first', thrown(() => addon.startDaemon()));
    report('second', thrown(() => addon.startDaemon('/x')));
    report('status', addon.searchStatus().lifecycle);`);
  const cause = systemErrors.notFound;
  const failed = failure(variant === 'win32' ?
    `非提权启动 daemon 失败 (${programName}): ${cause}` : `启动 daemon 失败: ${cause}`);
  assert.deepEqual(child.reports, { first: failed, second: failed, status: 'stopped' });
});

test('a started daemon blocks a second launch for 180 seconds', {
  skip: posixOnly('the shell-script fake program'),
}, async (t) => {
  const fake = makeFakeDaemonProgram();
  try {
    const child = runScenario(t, fake.pathWithFake, `
      const { spawn } = require('node:child_process');
      const launchLog = ${literal(fake.log)};
      const launches = async (count) => {
        for (let attempt = 0; attempt < 500; attempt++) {
          const lines = require('node:fs').existsSync(launchLog) ?
            require('node:fs').readFileSync(launchLog, 'utf8').split('\\n').filter(Boolean) : [];
          if (lines.length >= count) return lines.length;
          await new Promise((resolve) => setTimeout(resolve, 10));
        }
        return -1;
      };
      const clock = (ms) => { process.env._MFT_TEST_LAUNCH_CLOCK_OFFSET_MS = String(ms); };
      // The host's own child must still be waited for by the host.
      const other = spawn('sh', ['-c', 'sleep 0.2; exit 7']);
      const otherExit = new Promise((resolve) => other.on('exit', resolve));
      report('first', thrown(() => addon.startDaemon('/data/root one')));
      report('launched', await launches(1));
      report('otherExit', await otherExit);
      report('again', thrown(() => addon.startDaemon()));
      report('starting', addon.searchStatus().lifecycle);
      clock(170000);
      report('at170', thrown(() => addon.startDaemon()));
      report('starting170', addon.searchStatus().lifecycle);
      clock(180000);
      report('at180', thrown(() => addon.startDaemon(null)));
      report('relaunched', await launches(2));
      clock(380000);
      report('stopped', addon.searchStatus().lifecycle);
      report('third', thrown(() => addon.startDaemon()));
      report('launchedAgain', await launches(3));`);
    assert.deepEqual(child.stderr, []);
    assert.deepEqual(child.reports, {
      first: null, launched: 1, otherExit: 7, again: STARTING, starting: 'starting', at170: STARTING,
      starting170: 'starting', at180: null, relaunched: 2, stopped: 'stopped', third: null, launchedAgain: 3,
    });
    assert.deepEqual(fake.launches(), [
      `daemon -r /data/root one|${NULL_STREAMS}`, `daemon -r /|${NULL_STREAMS}`, `daemon -r /|${NULL_STREAMS}`,
    ]);
  } finally {
    fake.remove();
  }
});

test('a daemon that answers the probe in any way counts as running', async (t) => {
  const addon = require(readableAddonCopy(t).addon);
  const fake = makeFakeDaemonProgram();
  const savedPath = process.env.PATH;
  process.env.PATH = fake.pathWithFake;
  try {
    for (const reply of ['STATUS 1 1 0 0.1\n', 'ERR 正在加载索引\n', '']) {
      useTestPipe();
      const daemon = await startScriptedDaemon({ STATUS: reply });
      try {
        assert.throws(() => addon.startDaemon(), { message: 'daemon 已在运行中', code: 'GenericFailure' },
          JSON.stringify(reply));
        assert.deepEqual(await daemon.requests(1), ['STATUS\n']);
      } finally {
        await daemon.stop();
      }
    }
    assert.deepEqual(fake.launches(), []);
  } finally {
    process.env.PATH = savedPath;
    fake.remove();
  }
});
