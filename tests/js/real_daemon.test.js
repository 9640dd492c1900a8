'use strict';
// The add-on against the real quelmar-search built beside it: startDaemon launches it from PATH over a
// scratch test volume at a socket of the test's own, and the add-on then searches, counts, reads the status
// and stops it. Once as the test's own user and once as a normal user where the test can become one. Every
// process that carries the test's pipe suffix is ended afterwards, whatever happened.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const {
  addonPath, makeTree, posixOnly, readableAddonCopy, runWithAddon, literal, UNTIL_LIFECYCLE, variant,
} = require('./support');

const programDir = path.dirname(addonPath);
const program = path.join(programDir, 'quelmar-search');
const NOBODY = 65534;
const AS_NOBODY = ['setpriv', `--reuid=${NOBODY}`, `--regid=${NOBODY}`, '--clear-groups'];
// Only a daemon that hangs makes a scenario wait this long.
const SCENARIO_LIMIT_MS = 120000;

let nextSuffix = 0;

const socketPathOf = (suffix) => `/tmp/norvex-daemon-test-${suffix}.sock`;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The ids of the processes other than this one whose environment names the test pipe suffix: the launcher
// and the daemon it started, which the add-on keeps no handle on.
function processesWithSuffix(suffix) {
  const marker = `_MFT_TEST_PIPE_SUFFIX=${suffix}`;
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    const pid = Number(entry);
    if (!Number.isInteger(pid) || pid === process.pid) continue;
    try {
      if (fs.readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0').includes(marker)) found.push(pid);
    } catch {
      // Ended meanwhile, or not ours to read.
    }
  }
  return found;
}

function sendStop(socketPath) {
  return new Promise((resolve) => {
    const client = net.connect(socketPath, () => client.end('STOP\n'));
    client.on('error', resolve);
    client.on('close', resolve);
    client.resume();
  });
}

// What still carries the suffix after up to ten seconds of letting it end by itself.
async function processesLeft(suffix) {
  for (let attempt = 0; attempt < 200 && processesWithSuffix(suffix).length > 0; attempt++) await sleep(50);
  return processesWithSuffix(suffix);
}

// Asks a daemon still listening at the suffix's socket to stop, then kills whatever carries the suffix.
async function endEverythingWithSuffix(suffix) {
  const socketPath = socketPathOf(suffix);
  if (fs.existsSync(socketPath)) await sendStop(socketPath);
  for (const pid of await processesLeft(suffix)) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // Already gone.
    }
  }
  fs.rmSync(socketPath, { force: true });
}

// A scratch test volume (its root, scripted-journal and cache directories) with the add-on's environment
// for it: the program's directory (the built one unless given) first on PATH, a private LOCALAPPDATA, and
// the test socket.
function makeVolume(t, { owner, programs = programDir } = {}) {
  const suffix = `js-real-${process.pid}-${nextSuffix++}`;
  const dir = makeTree({
    vol: { docs: { 'quarterly-report.txt': 'q', 'notes.md': 'n' }, 'readme.txt': 'r' },
    journal: {},
    cache: {},
    app: {},
  });
  if (owner !== undefined) {
    for (const entry of fs.readdirSync(dir, { recursive: true })) fs.chownSync(path.join(dir, entry), owner, owner);
    fs.chownSync(dir, owner, owner);
  }
  t.after(async () => {
    await endEverythingWithSuffix(suffix);
    fs.rmSync(dir, { recursive: true, force: true });
  });
  const root = path.join(dir, 'vol');
  const env = { ...process.env };
  for (const name of ['_MFT_DAEMON', '_MFT_ALLOW_UNELEVATED_DAEMON', '_MFT_TEST_ELEVATION']) delete env[name];
  Object.assign(env, {
    PATH: `${programs}${path.delimiter}${process.env.PATH}`,
    HOME: dir,
    LOCALAPPDATA: path.join(dir, 'app'),
    _MFT_TEST_PIPE_SUFFIX: suffix,
    _MFT_TEST_CACHE_ROOT: path.join(dir, 'cache'),
    _MFT_TEST_JOURNAL_DIR: path.join(dir, 'journal'),
    // The daemon serves the scratch volume alone, whatever root reaches it.
    _MFT_TEST_DAEMON_ROOTS: root,
  });
  return { suffix, root, env, log: path.join(dir, 'app', 'norvex', 'logs', 'daemon.log') };
}

// The whole round: start, wait for "ready", search, count, stop, wait for "stopped".
function runRound(volume, launcher = [], addon = addonPath) {
  return runWithAddon(`
    ${UNTIL_LIFECYCLE}
    report('start', thrown(() => addon.startDaemon(${literal(volume.root)})));
    const ready = await until('ready');
    report('ready', { lifecycle: ready.lifecycle, daemonReachable: ready.daemonReachable, searchable: ready.searchable,
      counts: ready.counts, targets: ready.targets.map((target) => [target.root, target.searchable]) });
    report('again', thrown(() => addon.startDaemon(${literal(volume.root)})));
    const found = addon.daemonSearch('quarterly', 10);
    report('search', found && { results: found.results, totalFound: found.totalFound, elapsed: typeof found.elapsedMs });
    const counts = addon.daemonStatus();
    report('counts', counts && { ...counts, elapsedSecs: typeof counts.elapsedSecs });
    report('stop', addon.stopDaemon());
    report('after', (await until('stopped')).lifecycle);
    report('searchAfter', addon.daemonSearch('quarterly'));
    report('stopAfter', addon.stopDaemon());`, { env: volume.env, launcher, timeout: SCENARIO_LIMIT_MS, addon });
}

// The Windows form the daemon gives a host path: drive C: is the host's root.
const onDriveC = (hostPath) => `C:${hostPath.split('/').join('\\')}`;

// Checks the round's reports, that the daemon logged its socket and ended, and how often a launcher
// recorded itself in the log: only one with the rights of root does, and never one the Windows variant
// started, which lets it serve unelevated.
async function assertRound(round, volume, { launcherRecords }) {
  assert.equal(round.status, 0, round.stderr.join('\n'));
  assert.deepEqual(round.stderr, []);
  const counts = { total: 5, files: 3, dirs: 2 };
  assert.deepEqual(round.reports, {
    start: null,
    ready: { lifecycle: 'ready', daemonReachable: true, searchable: true, counts,
      targets: [[onDriveC(volume.root), true]] },
    again: { name: 'Error', code: 'GenericFailure', message: 'daemon 已在运行中', isError: true },
    search: {
      results: [{ path: onDriveC(path.join(volume.root, 'docs', 'quarterly-report.txt')), isDir: false, isApp: false }],
      totalFound: 1,
      elapsed: 'number',
    },
    counts: { ...counts, elapsedSecs: 'number' },
    stop: true,
    after: 'stopped',
    searchAfter: null,
    stopAfter: false,
  });
  const log = fs.readFileSync(volume.log, 'utf8');
  assert.match(log, new RegExp(`^监听管道: .*norvex-daemon-test-${volume.suffix}$`, 'm'));
  assert.equal(log.split('\n').filter((line) => line.startsWith('ELEVATION_LAUNCHER ')).length, launcherRecords);
  assert.deepEqual(await processesLeft(volume.suffix), []);
  assert.equal(fs.existsSync(socketPathOf(volume.suffix)), false);
}

const skipReason = posixOnly('finds the daemon through /proc and its Unix socket; win32/windows_host.test.js runs '
  + 'quelmar-search.exe') || (fs.existsSync(program) ? false : `needs the built ${program}`);

test('the add-on starts the real daemon, searches it, reads its status and stops it', { skip: skipReason }, async (t) => {
  const volume = makeVolume(t);
  const round = runRound(volume);
  await assertRound(round, volume, { launcherRecords: process.getuid() === 0 && variant === 'darwin' ? 1 : 0 });
});

test('a normal user starts, searches and stops the real daemon', { skip: skipReason }, async (t) => {
  if (process.getuid() !== 0) return t.skip('already a normal user: the test above covers it');
  const copy = readableAddonCopy(t, [path.basename(program)]);
  const probe = spawnSync(AS_NOBODY[0], [...AS_NOBODY.slice(1), process.execPath, '-e', `require(${literal(copy.addon)})`]);
  if (probe.error || probe.status !== 0) return t.skip(`cannot load the add-on as another user: ${probe.error ?? probe.stderr}`);
  const volume = makeVolume(t, { owner: NOBODY, programs: copy.dir });
  const round = runRound(volume, AS_NOBODY, copy.addon);
  await assertRound(round, volume, { launcherRecords: 0 });
  assert.equal(fs.statSync(volume.log).uid, NOBODY);
});
