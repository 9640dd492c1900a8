'use strict';
// Shared by the Windows variant's suites: the test drive table (drives C and D are scratch trees, E a
// missing path) in a child's environment, and a store's active metadata.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { makeTree, removeTree } = require('../support');

let nextSuffix = 0;

// Two drive trees, a cache directory and the environment that makes them drives C, D and E.
function drives(t, { c = {}, d = {} } = {}) {
  const base = fs.mkdtempSync(path.join(os.tmpdir(), 'norvex-drives-'));
  t.after(() => removeTree(base));
  const cDir = makeTree(c, fs.mkdirSync(path.join(base, 'c')) ?? path.join(base, 'c'));
  const dDir = makeTree(d, fs.mkdirSync(path.join(base, 'd')) ?? path.join(base, 'd'));
  const suffix = `js-drives-${process.pid}-${nextSuffix++}`;
  const env = {
    ...process.env,
    _MFT_TEST_PIPE_SUFFIX: suffix,
    _MFT_TEST_DRIVE_MAP: `C=${cDir};D=${dDir};E=${path.join(base, 'no-card')}`,
  };
  return { base, cDir, dDir, suffix, env, cache: path.join(base, 'cache', 'idx') };
}

const activeGenerationId = (storeDir) => {
  const manifest = JSON.parse(fs.readFileSync(path.join(storeDir, 'manifest.json'), 'utf8'));
  return manifest.active_generation_id ?? manifest.activeGenerationId ?? manifest[0];
};

const metadataOf = (storeDir) => JSON.parse(
  fs.readFileSync(path.join(storeDir, 'generations', activeGenerationId(storeDir), 'metadata.json'), 'utf8'));

module.exports = { drives, activeGenerationId, metadataOf };
