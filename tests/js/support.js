'use strict';
// Shared by the add-on's node tests: where the built module is, fixture trees under the temporary
// directory, and child processes for the calls whose console lines a test reads.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const addonPath = process.env.NORVEX_ADDON ?? path.resolve(__dirname, '../../build/norvex.darwin-x64.node');
// Which variant the module under test is: 'win32' for norvex_napi, else 'darwin'. Suites shared by both
// expect each variant's own behaviour; a suite of one variant's behaviour skips under the other.
const variant = path.basename(addonPath).startsWith('norvex_napi') ? 'win32' : 'darwin';
// The skip option of a test of one variant's behaviour: false under that variant, else why it is skipped.
const onlyFor = (wanted, why) => (variant === wanted ? false : `${wanted} variant only: ${why}`);
// The skip option of a test of what only a POSIX system has (another user, /proc, shell scripts): false
// there, else why it is skipped on Windows.
const posixOnly = (why) => (process.platform === 'win32' ? `POSIX only: ${why}` : false);

// How the system words the errors the suites meet (Windows as Wine words them), and the daemon program's
// file name.
const systemErrors = process.platform === 'win32' ?
  { notFound: 'File not found. (os error 2)', invalidPath: 'Invalid name. (os error 123)' } :
  { notFound: 'No such file or directory (os error 2)', invalidPath: 'Invalid argument (os error 22)' };
const programName = process.platform === 'win32' ? 'quelmar-search.exe' : 'quelmar-search';

// The path a search hit of `names` below `root` has: the Windows variant joins with one backslash (none
// after a root that already ends with one), the macOS variant with '/'.
function hitPath(root, ...names) {
  if (variant !== 'win32') return path.join(root, ...names);
  return names.reduce((joined, name) => (joined.endsWith('\\') ? joined + name : `${joined}\\${name}`), root);
}

// The Windows variant built here reads drives from a test table (only with a test pipe suffix set): drive C
// is the temporary directory here, so a fixture tree is a directory of drive C, as its roots are on Windows.
// `volumeRoot` is the root the module is given for a tree, `volumeEnv` the environment of a child that
// indexes it; the macOS variant takes the tree as it is, and so does Windows itself, whose build has no
// drive table and whose temporary directory already lies on a drive.
const emulatedDrives = variant === 'win32' && process.platform !== 'win32';
const volumeEnv = emulatedDrives ?
  { ...process.env, _MFT_TEST_PIPE_SUFFIX: `js-volumes-${process.pid}`, _MFT_TEST_DRIVE_MAP: `C=${os.tmpdir()}` } :
  undefined;
function volumeRoot(dir) {
  if (!emulatedDrives) return dir;
  return `C:\\${path.relative(os.tmpdir(), dir).split(path.sep).join('\\')}`;
}

function loadAddon() {
  return require(addonPath);
}

// Creates a fresh directory under the temporary directory and the tree described by `layout` in it: a key
// names an entry, an object value makes a directory, a string value a file with that content. Returns
// the directory's path.
function makeTree(layout, base = fs.mkdtempSync(path.join(os.tmpdir(), 'norvex-js-'))) {
  for (const [name, content] of Object.entries(layout)) {
    const entry = path.join(base, name);
    if (typeof content === 'string') {
      fs.writeFileSync(entry, content);
    } else {
      fs.mkdirSync(entry);
      makeTree(content, entry);
    }
  }
  return base;
}

function removeTree(dir) {
  fs.rmSync(dir, { recursive: true, force: true });
}

// The child's helpers: report(label, value) hands a value to the test as one stdout line; thrown(call) and
// rejected(promise) give an error's name, code, message and whether it is an Error, or null.
const PRELUDE = `
const report = (label, value) => console.log('@@' + JSON.stringify([label, value]));
const failure = (e) => ({ name: e.name, code: e.code, message: e.message, isError: e instanceof Error });
const thrown = (call) => { try { call(); } catch (e) { return failure(e); } return null; };
const rejected = async (promise) => { try { await promise; } catch (e) { return failure(e); } return null; };
`;

// Runs `body` inside an async function in a new node process, with `addon` bound to the module. The add-on
// writes progress lines to standard output, which must not reach the test runner's own channel, so every
// call that walks or touches a cache runs this way. A rejection that escapes prints "FAILED <code>
// <message>" to standard error and makes the exit status 1. `env` replaces the child's environment,
// `launcher` runs node through another program (such as setpriv), `timeout` ends a child that hangs and
// `addon` loads another copy of the module.
function runWithAddon(body, { cwd, env, launcher = [], timeout, addon = addonPath } = {}) {
  const script = [
    `const addon = require(${JSON.stringify(addon)});`,
    PRELUDE,
    '(async () => {',
    body,
    '})().catch((e) => { console.error(`FAILED ${e.code} ${e.message}`); process.exitCode = 1; });',
  ].join('\n');
  const argv = [...launcher, process.execPath, '-e', script];
  const child = spawnSync(argv[0], argv.slice(1), { cwd, env, timeout, encoding: 'utf8' });
  const lines = (text) => text.split('\n').filter((line) => line !== '');
  const stdout = lines(child.stdout);
  const reports = Object.fromEntries(stdout.filter((line) => line.startsWith('@@'))
    .map((line) => JSON.parse(line.slice(2))));
  return {
    status: child.status,
    stdout: stdout.filter((line) => !line.startsWith('@@')),
    stderr: lines(child.stderr),
    reports,
  };
}

// A copy of the add-on, and of the named files beside it (such as quelmar-search), in a fresh directory
// every user can read, for a child run as another user: the clone itself may sit where other users cannot
// look. Removed after the test. Returns the directory and the copied add-on's path.
function readableAddonCopy(t, siblings = []) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'norvex-addon-'));
  fs.chmodSync(dir, 0o755);
  t.after(() => {
    try {
      fs.rmSync(dir, { recursive: true, force: true });
    } catch (error) {
      // A module this process loaded stays mapped (it is pinned), and Windows keeps a mapped file.
      if (process.platform !== 'win32' || error.code !== 'EPERM') throw error;
    }
  });
  for (const file of [path.basename(addonPath), ...siblings]) {
    fs.copyFileSync(path.join(path.dirname(addonPath), file), path.join(dir, file));
    fs.chmodSync(path.join(dir, file), 0o755);
  }
  return { dir, addon: path.join(dir, path.basename(addonPath)) };
}

// For a child's script: until(lifecycle) polls searchStatus() for up to a minute and gives the last status.
const UNTIL_LIFECYCLE = `
const until = async (lifecycle) => {
  let status = addon.searchStatus();
  for (let attempt = 0; attempt < 1200 && status.lifecycle !== lifecycle; attempt++) {
    await new Promise((resolve) => setTimeout(resolve, 50));
    status = addon.searchStatus();
  }
  return status;
};`;

// A JavaScript literal of a value, for splicing paths into a child's script.
const literal = (value) => JSON.stringify(value);

module.exports = {
  addonPath, variant, onlyFor, posixOnly, systemErrors, programName, hitPath, volumeEnv, volumeRoot, loadAddon, makeTree, removeTree, runWithAddon,
  readableAddonCopy, literal, UNTIL_LIFECYCLE,
};
