'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { hitPath, literal, makeTree, onlyFor, removeTree, runWithAddon, variant } = require('./support');

const many = Object.fromEntries(Array.from({ length: 60 }, (_, i) => [`match-${String(i).padStart(3, '0')}.txt`, '']));
// 6 directories (the root, node_modules and Foo.app included, their insides not) and 65 files for the macOS
// variant; the Windows variant excludes nothing by default and knows no bundles: 8 directories, 67 files.
const FIXTURE_TREE = {
  docs: { 'report.txt': '', 'Report-final.md': '', 'notes.txt': '' },
  src: { 'main.cpp': '', 'util.cpp': '' },
  node_modules: { pkg: { 'index.js': '' } },
  'Foo.app': { Contents: { 'Info.plist': '' } },
  many,
};
const LIMITS = [[], [undefined], [null], [5], [0], [1000]];
const FIXTURE_COUNTS = variant === 'win32' ? { files: 67, dirs: 8 } : { files: 65, dirs: 6 };

let root;
let other;
let run;
test.before(() => {
  root = makeTree(FIXTURE_TREE);
  other = makeTree({ 'report-2.txt': '', sub: { 'x.txt': '' } });
  run = runWithAddon(`
    const norvex = addon.Norvex.createSync(${literal(root)});
    const counts = (index) => [index.fileCount(), index.dirCount(), index.totalCount(), index.elapsedSecs()];
    report('counts', counts(norvex));
    report('report', norvex.search('report'));
    report('foo', norvex.search('foo'));
    report('excluded', norvex.search('index.js').totalFound);
    report('limits', ${literal(LIMITS)}.map((limit) => {
      const output = norvex.search('match-', ...limit);
      return [output.results.length, output.totalFound];
    }));
    report('blank', norvex.search('   '));
    report('errors', [
      thrown(() => norvex.search(5)),
      thrown(() => norvex.search('a', 'ten')),
      thrown(() => addon.Norvex.createSync(5)),
      thrown(() => addon.Norvex.createSync(${literal(path.join(root, 'missing'))})),
    ]);
    const both = await addon.buildIndexRoots([${literal(root)}, ${literal(other)}]);
    report('both', [...counts(both).slice(0, 3), both.search('report').totalFound]);`);
});
test.after(() => {
  removeTree(root);
  removeTree(other);
});

test('the child ran to its end', () => {
  assert.equal(run.status, 0, run.stderr.join('\n'));
});

test('createSync counts the tree, by default without the insides of excluded and bundle directories', () => {
  const [files, dirs, total, elapsed] = run.reports.counts;
  const expected = FIXTURE_COUNTS;
  assert.deepEqual([files, dirs, total], [expected.files, expected.dirs, expected.files + expected.dirs]);
  assert.ok(elapsed > 0);
});

test('search answers with results, totalFound and elapsedMs in that order', () => {
  const output = run.reports.report;
  assert.deepEqual(Object.keys(output), ['results', 'totalFound', 'elapsedMs']);
  assert.equal(output.totalFound, 2);
  assert.equal(typeof output.elapsedMs, 'number');
  for (const result of output.results) assert.deepEqual(Object.keys(result), ['path', 'isDir', 'isApp']);
  assert.deepEqual(output.results.map((r) => [r.path, r.isDir, r.isApp]).sort(), [
    [hitPath(root, 'docs', 'Report-final.md'), false, false],
    [hitPath(root, 'docs', 'report.txt'), false, false],
  ]);
  if (variant === 'win32') {
    // No bundles and no applications: Foo.app is a directory like any other, its insides found by path.
    assert.deepEqual(run.reports.foo.results.map((r) => [r.path, r.isDir, r.isApp]).sort(), [
      [hitPath(root, 'Foo.app'), true, false],
      [hitPath(root, 'Foo.app', 'Contents'), true, false],
      [hitPath(root, 'Foo.app', 'Contents', 'Info.plist'), false, false],
    ]);
    assert.equal(run.reports.excluded, 1);
  } else {
    assert.deepEqual(run.reports.foo.results, [{ path: path.join(root, 'Foo.app'), isDir: true, isApp: true }]);
    assert.equal(run.reports.excluded, 0);
  }
});

test('search limits: 50 by default, 0 gives none, totalFound counts every match', () => {
  assert.deepEqual(run.reports.limits, [[50, 60], [50, 60], [50, 60], [5, 60], [0, 60], [60, 60]]);
  assert.deepEqual(run.reports.blank, { results: [], totalFound: 0, elapsedMs: 0 });
});

test('search and createSync errors', () => {
  const missing = path.join(root, 'missing');
  const [query, limit, createRoot, createMissing] = run.reports.errors;
  assert.equal(query.code, 'StringExpected');
  assert.equal(limit.code, 'NumberExpected');
  assert.equal(createRoot.code, 'StringExpected');
  assert.deepEqual(createMissing,
    { name: 'Error', code: 'GenericFailure', message: `root path is not a directory: ${missing}`, isError: true });
});

test('an instance of several roots adds up its volumes and searches them all', () => {
  const { files, dirs } = FIXTURE_COUNTS;
  assert.deepEqual(run.reports.both, [files + 2, dirs + 2, files + dirs + 4, 3]);
});

test('roots named like drives are macOS directories: slash paths, ties ordered by the drive letter', {
  skip: onlyFor('darwin', 'on Windows D:q is a path on drive D, not a directory of that name'),
}, (t) => {
  // Relative roots named like drives ("D:q", "c:q") are ordinary directories in the macOS build: their
  // paths are written in the macOS style whatever the root is called.
  const cwd = makeTree({ 'D:q': { 'same.txt': '' }, 'c:q': { 'same.txt': '' } });
  t.after(() => removeTree(cwd));
  const script = "(async () => report('same', (await addon.buildIndexRoots(['D:q', 'c:q'])).search('same').results))();";
  const drives = runWithAddon(script, { cwd });
  assert.equal(drives.status, 0, drives.stderr.join('\n'));
  assert.deepEqual(drives.reports.same.map((r) => r.path), ['/c:q/same.txt', '/D:q/same.txt']);
});

// The engine must know what an instance keeps alive outside its heap (the arrays of an in-memory index,
// the mapping of a stored one): then dropped instances of a large index are collected without anything
// else filling the heap, instead of staying in memory, or mapped, until some later collection.
test('instances report the memory of their index, so that dropped ones are collected', (t) => {
  const tree = makeTree(Object.fromEntries(Array.from({ length: 20000 }, (_, i) => [`file-${i}.txt`, ''])));
  t.after(() => removeTree(tree));
  const child = runWithAddon(`
    let collected = 0;
    const registry = new FinalizationRegistry(() => { collected++; });
    for (let i = 0; i < 60; i++) registry.register(addon.Norvex.createSync(${literal(tree)}), i);
    for (let i = 0; i < 5; i++) await new Promise((resolve) => setTimeout(resolve, 10));
    report('collected', collected);`);
  assert.equal(child.status, 0, child.stderr.join('\n'));
  // Some 2 MB each: the engine collects once it has been told of about 64 MB.
  assert.ok(child.reports.collected >= 30, `${child.reports.collected} of 60 collected`);
});
