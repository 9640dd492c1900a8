'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { addonPath, hitPath, literal, makeTree, removeTree, runWithAddon } = require('./support');

// Each worker loads the module into its own environment after the main thread did, builds and searches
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

test('worker threads load the module into their own environments', (t) => {
  const root = makeTree({ 'a.txt': '', sub: { 'b.txt': '' } });
  t.after(() => removeTree(root));
  const run = runWithAddon(`
    const { Worker } = require('node:worker_threads');
    const before = addon.Norvex.createSync(${literal(root)});
    const runWorker = () => new Promise((resolve, reject) => {
      const worker = new Worker(${literal(WORKER_SOURCE)},
        { eval: true, workerData: { addonPath: ${literal(addonPath)}, root: ${literal(root)} } });
      worker.once('message', resolve);
      worker.once('error', reject);
    });
    report('workers', await Promise.all([runWorker(), runWorker()]));
    // The main thread's class and instances are untouched by the workers' loads and exits.
    const after = await addon.buildIndex(${literal(root)});
    report('main', [before.totalCount(), after instanceof addon.Norvex, addon.Norvex.createSync(${literal(root)}).search('a.txt').totalFound]);`);
  assert.equal(run.status, 0, run.stderr.join('\n'));
  const expected = {
    made: 4,
    built: 4,
    found: [hitPath(root, 'sub', 'b.txt')],
    isNorvex: true,
    refused: 'Class contains no `constructor`, can not new it!',
  };
  assert.deepEqual(run.reports.workers, [expected, expected]);
  assert.deepEqual(run.reports.main, [4, true, 1]);
});

// Without the main thread holding the module, the worker that loaded it is the last to let it go; the
// module's pool threads and the libraries they run in must outlive that worker (the module is never
// unloaded), and the main thread, which never required it, goes on and has a second worker load it again.
test('a worker that alone loaded the module can end before the process, and a later worker loads it again', (t) => {
  const root = makeTree({ 'a.txt': '', sub: { 'b.txt': '' } });
  t.after(() => removeTree(root));
  const script = `
    const { Worker } = require('node:worker_threads');
    // What the worker reported, once it has ended.
    const runWorker = () => new Promise((resolve, reject) => {
      const worker = new Worker(${literal(WORKER_SOURCE)},
        { eval: true, workerData: { addonPath: ${literal(addonPath)}, root: ${literal(root)} } });
      let seen = null;
      worker.once('message', (message) => { seen = message; });
      worker.once('error', reject);
      worker.once('exit', (code) => resolve({ code, found: seen?.found }));
    });
    (async () => {
      const first = await runWorker();
      const second = await runWorker();
      console.log('@@' + JSON.stringify([first, second, Object.keys(require.cache).some((file) => file.endsWith('.node'))]));
    })();`;
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8' });
  assert.equal(child.signal, null, child.stderr);
  assert.equal(child.status, 0, child.stderr);
  const found = child.stdout.split('\n').find((line) => line.startsWith('@@'));
  assert.ok(found, child.stdout + child.stderr);
  const ran = { code: 0, found: [hitPath(root, 'sub', 'b.txt')] };
  assert.deepEqual(JSON.parse(found.slice(2)), [ran, ran, false]);
});
