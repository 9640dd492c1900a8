'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { literal, makeTree, onlyFor, removeTree, runWithAddon, systemErrors, variant } = require('./support');

const LOAD_FAILED = '缓存加载失败，将重新构建: GenericFailure, ';
const SAVE_FAILED = '缓存保存失败: GenericFailure, ';
const LOADED = /^缓存已加载: 4 条目 \(2 文件, 2 目录\), 耗时 \d+\.\d\ds$/;

// 2 files and 2 directories, the root included.
const BASIC_TREE = { 'a.txt': '', sub: { 'b.txt': '' } };

function tempTree(t, layout = BASIC_TREE) {
  const dir = makeTree(layout);
  t.after(() => removeTree(dir));
  return dir;
}

// Runs buildIndexCached twice in a child process: the first call meets the cache as the test left it, the
// second must load what the first saved.
function cachedTwice(root, cache) {
  return runWithAddon(`
    const totals = [];
    for (let i = 0; i < 2; i++) totals.push((await addon.buildIndexCached(${literal(root)}, ${literal(cache)})).totalCount());
    report('totals', totals);`);
}

// The macOS variant leaves node_modules and Caches out by default; the Windows variant has no default list.
test('buildIndex walks a root with the default exclusions, or with the caller\'s', (t) => {
  const root = tempTree(t, { ...BASIC_TREE, node_modules: { 'x.js': '' }, Caches: { 'y.db': '' } });
  const run = runWithAddon(`
    const index = await addon.buildIndex(${literal(root)});
    report('isNorvex', index instanceof addon.Norvex);
    report('totals', [
      index.totalCount(),
      (await addon.buildIndex(${literal(root)}, null)).totalCount(),
      (await addon.buildIndex(${literal(root)}, [])).totalCount(),
      (await addon.buildIndex(${literal(root)}, ['sub'])).totalCount(),
    ]);`);
  assert.equal(run.status, 0, run.stderr.join('\n'));
  assert.equal(run.reports.isNorvex, true);
  const byDefault = variant === 'win32' ? 8 : 6;
  assert.deepEqual(run.reports.totals, [byDefault, byDefault, 8, 7]);
});

test('buildIndexRoots keeps every root and may have none; a root that cannot be walked rejects the call', (t) => {
  const first = tempTree(t);
  const second = tempTree(t, { 'only.txt': '' });
  const missing = path.join(first, 'missing');
  const run = runWithAddon(`
    report('two', (await addon.buildIndexRoots([${literal(first)}, ${literal(second)}])).totalCount());
    const none = await addon.buildIndexRoots([]);
    report('none', [none.fileCount(), none.dirCount(), none.totalCount(), none.elapsedSecs()]);
    report('rejections', [
      await rejected(addon.buildIndex(${literal(missing)})),
      await rejected(addon.buildIndexRoots([${literal(first)}, ${literal(missing)}])),
      await rejected(addon.buildIndexCached(${literal(missing)}, ${literal(path.join(first, 'c'))})),
      await rejected(addon.refreshIndex(${literal(missing)})),
    ]);`);
  assert.equal(run.status, 0, run.stderr.join('\n'));
  assert.equal(run.reports.two, 6);
  assert.deepEqual(run.reports.none, [0, 0, 0, 0]);
  const rejection = { name: 'Error', code: 'GenericFailure', message: `root path is not a directory: ${missing}`, isError: true };
  assert.deepEqual(run.reports.rejections, [rejection, rejection, rejection, rejection]);
});

test('promises on different roots run at once and each gets its own tree', (t) => {
  const roots = [1, 2, 3, 4].map((n) =>
    tempTree(t, Object.fromEntries(Array.from({ length: n * 50 }, (_, i) => [`item-${i}.txt`, '']))));
  const run = runWithAddon(`
    const indexes = await Promise.all(${literal(roots)}.map((root) => addon.buildIndex(root)));
    report('files', indexes.map((index) => index.fileCount()));
    report('found', indexes.map((index) => index.search('item-1').totalFound));`);
  assert.equal(run.status, 0, run.stderr.join('\n'));
  assert.deepEqual(run.reports.files, [50, 100, 150, 200]);
  // item-1, item-10 to item-19, and from 150 files on item-100 and up.
  assert.deepEqual(run.reports.found, [11, 11, 61, 111]);
});

test('buildIndexCached saves on a miss without complaint and loads on the next call', (t) => {
  const root = tempTree(t);
  const cache = path.join(tempTree(t, {}), 'nested', 'dir', 'root.cache');
  const run = cachedTwice(root, cache);
  assert.equal(run.status, 0, run.stderr.join('\n'));
  assert.deepEqual(run.reports.totals, [4, 4]);
  assert.equal(run.stdout.filter((line) => LOADED.test(line)).length, 1, run.stdout.join('\n'));
  assert.deepEqual(run.stderr, []);
  assert.ok(fs.statSync(cache).isFile());
});

test('a damaged cache is reported, rebuilt and overwritten', (t) => {
  const root = tempTree(t);
  const dir = tempTree(t, {});
  const good = path.join(dir, 'good.cache');
  assert.equal(cachedTwice(root, good).status, 0);
  const goodBytes = fs.readFileSync(good);
  const cases = [
    ['four bytes', Buffer.from('NVXS'), /^读取头部失败: /],
    ['another magic', Buffer.concat([Buffer.from('XXXX'), goodBytes.subarray(4)]), /^无效的缓存文件$/],
    ['version 2', Buffer.concat([Buffer.from('NVXS\x02'), goodBytes.subarray(5)]), /^缓存版本不匹配: 期望 3, 实际 2$/],
    ['a body cut short', goodBytes.subarray(0, goodBytes.length - 4), /^解压失败: /],
  ];
  for (const [label, bytes, reason] of cases) {
    const cache = path.join(dir, `${label}.cache`);
    fs.writeFileSync(cache, bytes);
    const run = cachedTwice(root, cache);
    assert.equal(run.status, 0, `${label}: ${run.stderr.join('\n')}`);
    assert.equal(run.stderr.length, 1, `${label}: ${run.stderr.join('\n')}`);
    assert.ok(run.stderr[0].startsWith(LOAD_FAILED), `${label}: ${run.stderr[0]}`);
    assert.match(run.stderr[0].slice(LOAD_FAILED.length), reason, label);
    assert.deepEqual(run.reports.totals, [4, 4], label);
    assert.equal(run.stdout.filter((line) => LOADED.test(line)).length, 1, `${label}: ${run.stdout.join('\n')}`);
  }
});

test('a cache path that cannot be written is reported and the index still arrives', (t) => {
  const root = tempTree(t);
  const cache = tempTree(t, {});
  const run = runWithAddon(`
    report('totals', [
      (await addon.buildIndexCached(${literal(root)}, ${literal(cache)})).totalCount(),
      (await addon.refreshIndex(${literal(root)}, ${literal(cache)})).totalCount(),
    ]);`);
  assert.equal(run.status, 0, run.stderr.join('\n'));
  assert.deepEqual(run.reports.totals, [4, 4]);
  assert.equal(run.stderr.length, 3, run.stderr.join('\n'));
  assert.equal(run.stderr[0], `${LOAD_FAILED}打开缓存失败: not a regular file`);
  assert.ok(run.stderr[1].startsWith(SAVE_FAILED), run.stderr[1]);
  assert.ok(run.stderr[2].startsWith(SAVE_FAILED), run.stderr[2]);
});

test('a NUL byte in a root or a cache path is refused; nothing is written where it would cut', (t) => {
  const root = tempTree(t);
  const dir = tempTree(t, {});
  const victim = path.join(dir, 'victim');
  const run = runWithAddon(`
    const root = ${literal(root)};
    const victim = ${literal(victim)};
    const cutRoot = root + '\\0/zzz';
    report('roots', [
      await rejected(addon.buildIndex(cutRoot)),
      await rejected(addon.buildIndexCachedV2(cutRoot, victim + '-v2')),
    ].map((e) => e.message));
    report('cached', (await addon.buildIndexCached(root, victim + '\\0.cache')).totalCount());
    report('store', (await rejected(addon.buildIndexCachedV2(root, victim + '\\0'))).message);
    report('written', require('node:fs').readdirSync(${literal(dir)}));`);
  assert.equal(run.status, 0, run.stderr.join('\n'));
  assert.deepEqual(run.reports.roots, Array(2).fill(`root path is not a directory: ${root}\0/zzz`));
  assert.equal(run.reports.cached, 4);
  assert.deepEqual(run.stderr, [`${SAVE_FAILED}创建文件失败: ${systemErrors.invalidPath}`]);
  assert.equal(run.reports.store, `创建 generation 目录失败: ${systemErrors.invalidPath}`);
  assert.deepEqual(run.reports.written, []);
});

test('an excluded name with a NUL byte is refused before anything is written', {
  skip: onlyFor('darwin', 'the Windows variant compares excluded names in memory, where a NUL byte cuts nothing'),
}, (t) => {
  const root = literal(tempTree(t));
  const dir = tempTree(t, {});
  const store = literal(path.join(dir, 'victim-v2'));
  const run = runWithAddon(`
    const checkpoint = { volumeIdentity: 'v', journalId: 'j', nextUsn: '0', generationId: 'g', indexFormatVersion: 4 };
    report('excluded', [
      await rejected(addon.buildIndex(${root}, ['a\\0b'])),
      await rejected(addon.buildIndexCachedV2(${root}, ${store}, ['a\\0b'])),
      await rejected(addon.syncIndex(${root}, ${store}, checkpoint, ['a\\0b'])),
    ].map((e) => e.message));
    report('written', require('node:fs').readdirSync(${literal(dir)}));`);
  assert.equal(run.status, 0, run.stderr.join('\n'));
  assert.deepEqual(run.reports.excluded, Array(3).fill('invalid exclude dir: Invalid argument (os error 22)'));
  assert.deepEqual(run.reports.written, []);
});

test('an excluded name with a NUL byte matches no name and excludes nothing', {
  skip: onlyFor('win32', 'the macOS variant refuses it'),
}, (t) => {
  const root = tempTree(t);
  const run = runWithAddon(`
    report('total', (await addon.buildIndex(${literal(root)}, ['sub\\0', 'a\\0b'])).totalCount());`);
  assert.equal(run.status, 0, run.stderr.join('\n'));
  assert.equal(run.reports.total, 4);
});

test('refreshIndex always walks, saves only when given a cache path and never loads', (t) => {
  const root = tempTree(t);
  const dir = tempTree(t, {});
  const cache = path.join(dir, 'root.cache');
  const run = runWithAddon(`
    const fs = require('node:fs');
    await addon.refreshIndex(${literal(root)});
    report('files', fs.readdirSync(${literal(dir)}));
    await addon.buildIndexCached(${literal(root)}, ${literal(cache)});
    fs.writeFileSync(${literal(path.join(root, 'new.txt'))}, '');
    report('totals', [
      (await addon.refreshIndex(${literal(root)}, ${literal(cache)})).totalCount(),
      (await addon.buildIndexCached(${literal(root)}, ${literal(cache)})).totalCount(),
    ]);`);
  assert.equal(run.status, 0, run.stderr.join('\n'));
  assert.deepEqual(run.reports.files, []);
  assert.deepEqual(run.reports.totals, [5, 5]);
  assert.equal(run.stdout.filter((line) => line.startsWith('缓存已加载: ')).length, 1, run.stdout.join('\n'));
  assert.deepEqual(run.stderr, []);
});
