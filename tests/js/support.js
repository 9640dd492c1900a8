'use strict';
// Shared by the add-on's node tests: where the built module is, fixture trees under the temporary
// directory, and child processes for the calls whose console lines a test reads.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const addonPath = process.env.NORVEX_ADDON ?? path.resolve(__dirname, '../../build/norvex.darwin-x64.node');

function loadAddon() {
  return require(addonPath);
}

// Creates a fresh directory under the temporary directory and the tree described by `spec` in it: a key
// names an entry, an object value makes a directory, a string value a file with that content. Returns
// the directory's path.
function makeTree(spec, base = fs.mkdtempSync(path.join(os.tmpdir(), 'norvex-js-'))) {
  for (const [name, content] of Object.entries(spec)) {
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

// Runs `body` inside an async function in a new node process, with `addon` bound to the module. A rejection
// that escapes prints "FAILED <code> <message>" and makes the exit status 1.
function runWithAddon(body, { cwd } = {}) {
  const script = [
    `const addon = require(${JSON.stringify(addonPath)});`,
    '(async () => {',
    body,
    '})().catch((e) => { console.error(`FAILED ${e.code} ${e.message}`); process.exitCode = 1; });',
  ].join('\n');
  const child = spawnSync(process.execPath, ['-e', script], { cwd, encoding: 'utf8' });
  const lines = (text) => text.split('\n').filter((line) => line !== '');
  return { status: child.status, stdout: lines(child.stdout), stderr: lines(child.stderr) };
}

module.exports = { addonPath, loadAddon, makeTree, removeTree, runWithAddon };
