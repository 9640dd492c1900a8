'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { loadAddon, makeTree, removeTree, runWithAddon } = require('./support');

const { Norvex, buildIndexRoots } = loadAddon();

const many = Object.fromEntries(Array.from({ length: 60 }, (_, i) => [`match-${String(i).padStart(3, '0')}.txt`, '']));
// 6 directories (the root, node_modules and Foo.app included, their insides not) and 65 files.
const SPEC = {
  docs: { 'report.txt': '', 'Report-final.md': '', 'notes.txt': '' },
  src: { 'main.cpp': '', 'util.cpp': '' },
  node_modules: { pkg: { 'index.js': '' } },
  'Foo.app': { Contents: { 'Info.plist': '' } },
  many,
};

let root;
let norvex;
test.before(() => {
  root = makeTree(SPEC);
  norvex = Norvex.createSync(root);
});
test.after(() => removeTree(root));

test('createSync counts the tree without the insides of excluded and bundle directories', () => {
  assert.equal(norvex.fileCount(), 65);
  assert.equal(norvex.dirCount(), 6);
  assert.equal(norvex.totalCount(), 71);
  assert.equal(typeof norvex.elapsedSecs(), 'number');
  assert.ok(norvex.elapsedSecs() > 0);
});

test('search answers with results, totalFound and elapsedMs in that order', () => {
  const output = norvex.search('report');
  assert.deepEqual(Object.keys(output), ['results', 'totalFound', 'elapsedMs']);
  assert.equal(output.totalFound, 2);
  assert.equal(typeof output.elapsedMs, 'number');
  for (const result of output.results) assert.deepEqual(Object.keys(result), ['path', 'isDir', 'isApp']);
  assert.deepEqual(output.results.map((r) => r.path).sort(),
    [path.join(root, 'docs', 'Report-final.md'), path.join(root, 'docs', 'report.txt')]);
  assert.deepEqual(norvex.search('foo').results, [{ path: path.join(root, 'Foo.app'), isDir: true, isApp: true }]);
  assert.equal(norvex.search('index.js').totalFound, 0);
});

test('search limits', () => {
  const cases = [
    [[], 50],
    [[undefined], 50],
    [[null], 50],
    [[5], 5],
    [[0], 0],
    [[1000], 60],
  ];
  for (const [limit, length] of cases) {
    const output = norvex.search('match-', ...limit);
    assert.equal(output.results.length, length, `limit ${limit}`);
    assert.equal(output.totalFound, 60, `limit ${limit}`);
  }
  assert.deepEqual(norvex.search('   '), { results: [], totalFound: 0, elapsedMs: 0 });
});

test('search and createSync errors', () => {
  assert.throws(() => norvex.search(5), { code: 'StringExpected' });
  assert.throws(() => norvex.search('a', 'ten'), { code: 'NumberExpected' });
  assert.throws(() => Norvex.createSync(5), { code: 'StringExpected' });
  const missing = path.join(root, 'missing');
  assert.throws(() => Norvex.createSync(missing),
    { code: 'GenericFailure', message: `root path is not a directory: ${missing}` });
});

test('an instance of several roots adds up its volumes and searches them all', async (t) => {
  const other = makeTree({ 'report-2.txt': '', sub: { 'x.txt': '' } });
  t.after(() => removeTree(other));
  const both = await buildIndexRoots([root, other]);
  assert.equal(both.fileCount(), 65 + 2);
  assert.equal(both.dirCount(), 6 + 2);
  assert.equal(both.totalCount(), 71 + 4);
  assert.equal(both.search('report').totalFound, 3);
});

test('a root that begins with a drive letter gives a drive volume', (t) => {
  // A relative root named like a drive ("q:tree") is an ordinary directory here, which shows the drive the
  // instance derives from the root text: its paths are written in the drive's style.
  const cwd = makeTree({ 'q:tree': { 'hit.txt': '' } });
  t.after(() => removeTree(cwd));
  const run = runWithAddon(`
    const found = addon.Norvex.createSync('q:tree').search('hit');
    console.log(JSON.stringify(found.results));`, { cwd });
  assert.equal(run.status, 0, run.stderr.join('\n'));
  const results = JSON.parse(run.stdout.at(-1));
  assert.equal(results.length, 1);
  assert.match(results[0].path, /\\hit\.txt$/);
  assert.ok(!results[0].path.includes('/'), results[0].path);
});
