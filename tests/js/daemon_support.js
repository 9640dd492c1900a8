'use strict';
// Shared by the daemon client's node tests: a private test socket per test, a scripted daemon in a child
// process, and a fake quelmar-search on PATH that records how it was started.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');

let nextPipe = 0;

// Where the daemon of a test pipe suffix listens: a named pipe on Windows, a Unix-domain socket elsewhere.
function testEndpoint(suffix) {
  return process.platform === 'win32'
    ? `\\\\.\\pipe\\norvex-daemon-test-${suffix}`
    : `/tmp/norvex-daemon-test-${suffix}.sock`;
}

// A pipe name leaves nothing behind in the file system; a socket file does.
function removeEndpoint(endpoint) {
  if (process.platform !== 'win32') fs.rmSync(endpoint, { force: true });
}

// Points the add-on at an endpoint of its own through the test pipe suffix, so the production one is never
// touched; returns the endpoint.
function useTestPipe() {
  const suffix = `js-${process.pid}-${nextPipe++}`;
  process.env._MFT_TEST_PIPE_SUFFIX = suffix;
  return testEndpoint(suffix);
}

// A copy of the scripted daemon that every user can read, for a launcher that runs it as another user:
// the clone itself may sit where other users cannot look. Returns the copy's directory and path.
function readableScriptCopy() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'norvex-scripted-daemon-'));
  fs.chmodSync(dir, 0o755);
  const script = path.join(dir, 'scripted_daemon.js');
  fs.copyFileSync(path.join(__dirname, 'scripted_daemon.js'), script);
  fs.chmodSync(script, 0o644);
  return { dir, script };
}

// Starts the scripted daemon (scripted_daemon.js) on the current test endpoint. `launcher` runs it through
// another program, such as setpriv, from a copy every user can read. Resolves once it listens.
function startScriptedDaemon(replies, { launcher = [] } = {}) {
  const socketPath = testEndpoint(process.env._MFT_TEST_PIPE_SUFFIX);
  const copy = launcher.length > 0 ? readableScriptCopy() : null;
  const argv = [...launcher, process.execPath, copy ? copy.script : path.join(__dirname, 'scripted_daemon.js'),
    socketPath];
  const child = spawn(argv[0], argv.slice(1), { stdio: ['pipe', 'pipe', 'pipe'], cwd: copy ? copy.dir : undefined });
  // On standard input: a command line of Windows holds no more than 32767 characters.
  child.stdin.end(JSON.stringify(replies));
  const requests = [];
  let stderr = '';
  let buffered = '';
  let onLine = () => {};
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (text) => {
    buffered += text;
    let end;
    while ((end = buffered.indexOf('\n')) >= 0) {
      const line = buffered.slice(0, end);
      buffered = buffered.slice(end + 1);
      if (line !== 'ready') requests.push(JSON.parse(line));
      onLine(line);
    }
  });
  child.stderr.on('data', (text) => { stderr += text; });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  if (copy) exited.then(() => fs.rmSync(copy.dir, { recursive: true, force: true }));
  const daemon = {
    socketPath,
    // The request bytes of every connection so far, once at least `count` connections were logged.
    async requests(count) {
      while (requests.length < count) {
        await new Promise((resolve) => { onLine = resolve; setTimeout(resolve, 50); });
      }
      return [...requests];
    },
    async stop() {
      child.kill('SIGTERM');
      await exited;
      removeEndpoint(socketPath);
    },
  };
  return new Promise((resolve, reject) => {
    onLine = (line) => { if (line === 'ready') resolve(daemon); };
    exited.then((code) => reject(new Error(`scripted daemon exited with ${code}: ${stderr}`)));
  });
}

// A directory holding a fake quelmar-search that appends its arguments and the targets of its standard
// streams to a log, and exits. Put it first on PATH with `onPath`.
function makeFakeDaemonProgram() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'norvex-fake-daemon-'));
  const log = path.join(dir, 'launches.log');
  const program = path.join(dir, 'quelmar-search');
  fs.writeFileSync(program, [
    '#!/bin/sh',
    `streams="$(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2)"`,
    `printf '%s\\n' "$*|$streams" >> '${log}'`,
    '',
  ].join('\n'), { mode: 0o755 });
  return {
    dir,
    log,
    pathWithFake: `${dir}${path.delimiter}${process.env.PATH}`,
    // One entry per start: the arguments joined by blanks, "|", and the three stream targets.
    launches() {
      return fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').filter((line) => line !== '') : [];
    },
    remove() { fs.rmSync(dir, { recursive: true, force: true }); },
  };
}

module.exports = { useTestPipe, startScriptedDaemon, makeFakeDaemonProgram };
