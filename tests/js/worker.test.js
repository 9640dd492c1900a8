'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { addonPath, loadAddon, makeTree, removeTree } = require('./support');

const addon = loadAddon();

// The worker loads the module into its own environment after the main thread did, builds and searches
// there, and reports what it saw.
const WORKER_SOURCE = `
  const { parentPort, workerData } = require('node:worker_threads');
  const addon = require(workerData.addonPath);
  (async () => {
    const made = addon.Norvex.createSync(workerData.root);
    const built = await addon.buildIndex(workerData.root);
    let refused = '';
    try { new addon.Norvex(); } catch (e) { refused = e.message; }
    parentPort.postMessage({
      made: made.totalCount(),
      built: built.totalCount(),
      found: built.search('b.txt').results.map((r) => r.path),
      isNorvex: built instanceof addon.Norvex,
      refused,
    });
  })();`;

function runWorker(root) {
  return new Promise((resolve, reject) => {
    const worker = new Worker(WORKER_SOURCE, { eval: true, workerData: { addonPath, root } });
    worker.once('message', resolve);
    worker.once('error', reject);
  });
}

test('workers load the module into their own environments', async (t) => {
  const root = makeTree({ 'a.txt': '', sub: { 'b.txt': '' } });
  t.after(() => removeTree(root));
  const before = addon.Norvex.createSync(root);
  const reports = await Promise.all([runWorker(root), runWorker(root)]);
  for (const report of reports) {
    assert.deepEqual(report, {
      made: 4,
      built: 4,
      found: [path.join(root, 'sub', 'b.txt')],
      isNorvex: true,
      refused: 'Class contains no `constructor`, can not new it!',
    });
  }
  // The main thread's class and instances are untouched by the workers' loads and exits.
  assert.equal(before.totalCount(), 4);
  assert.ok((await addon.buildIndex(root)) instanceof addon.Norvex);
  assert.equal(addon.Norvex.createSync(root).search('a.txt').totalFound, 1);
});
