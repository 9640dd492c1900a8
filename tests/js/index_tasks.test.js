'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { loadAddon, makeTree, removeTree, runWithAddon } = require('./support');

const addon = loadAddon();

const LOAD_FAILED = '缓存加载失败，将重新构建: GenericFailure, ';
const SAVE_FAILED = '缓存保存失败: GenericFailure, ';
const LOADED = /^缓存已加载: 4 条目 \(2 文件, 2 目录\), 耗时 \d+\.\d\ds$/;

// 2 files and 2 directories, the root included.
const SPEC = { 'a.txt': '', sub: { 'b.txt': '' } };

function tempTree(t, spec = SPEC) {
  const dir = makeTree(spec);
  t.after(() => removeTree(dir));
  return dir;
}

// Runs buildIndexCached twice in a child process: the first call meets the cache as the test left it, the
// second must load what the first saved.
function cachedTwice(root, cache) {
  return runWithAddon(`
    for (let i = 0; i < 2; i++) {
      const index = await addon.buildIndexCached(${JSON.stringify(root)}, ${JSON.stringify(cache)});
      console.log('TOTAL', index.totalCount());
    }`);
}

test('buildIndex walks a root with the default exclusions, or with the caller\'s', async (t) => {
  const root = tempTree(t, { ...SPEC, node_modules: { 'x.js': '' }, Caches: { 'y.db': '' } });
  const byDefault = await addon.buildIndex(root);
  assert.ok(byDefault instanceof addon.Norvex);
  assert.equal(byDefault.totalCount(), 6);
  assert.equal((await addon.buildIndex(root, null)).totalCount(), 6);
  assert.equal((await addon.buildIndex(root, [])).totalCount(), 8);
  assert.equal((await addon.buildIndex(root, ['sub'])).totalCount(), 7);
});

test('buildIndexRoots keeps its roots in order and may have none', async (t) => {
  const first = tempTree(t);
  const second = tempTree(t, { 'only.txt': '' });
  const index = await addon.buildIndexRoots([first, second]);
  assert.equal(index.totalCount(), 6);
  const none = await addon.buildIndexRoots([]);
  assert.deepEqual([none.fileCount(), none.dirCount(), none.totalCount(), none.elapsedSecs()], [0, 0, 0, 0]);
});

test('a root that cannot be walked rejects the whole call', async (t) => {
  const good = tempTree(t);
  const missing = path.join(good, 'missing');
  const rejection = { code: 'GenericFailure', message: `root path is not a directory: ${missing}` };
  await assert.rejects(addon.buildIndex(missing), rejection);
  await assert.rejects(addon.buildIndexRoots([good, missing]), rejection);
  await assert.rejects(addon.refreshIndex(missing), rejection);
});

test('promises on different roots run at once and each gets its own tree', async (t) => {
  const roots = [1, 2, 3, 4].map((n) =>
    tempTree(t, Object.fromEntries(Array.from({ length: n * 50 }, (_, i) => [`item-${i}.txt`, '']))));
  const indexes = await Promise.all(roots.map((root) => addon.buildIndex(root)));
  assert.deepEqual(indexes.map((index) => index.fileCount()), [50, 100, 150, 200]);
  // item-1, item-10 to item-19, and from 150 files on item-100 and up.
  assert.deepEqual(indexes.map((index) => index.search('item-1').totalFound), [11, 11, 61, 111]);
});

test('buildIndexCached saves on a miss without complaint and loads on the next call', (t) => {
  const root = tempTree(t);
  const cache = path.join(tempTree(t, {}), 'nested', 'dir', 'root.cache');
  const run = cachedTwice(root, cache);
  assert.equal(run.status, 0, run.stderr.join('\n'));
  assert.deepEqual(run.stdout.filter((line) => line.startsWith('TOTAL')), ['TOTAL 4', 'TOTAL 4']);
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
    assert.equal(run.stdout.filter((line) => LOADED.test(line)).length, 1, `${label}: ${run.stdout.join('\n')}`);
  }
});

test('a cache path that cannot be written is reported and the index still arrives', (t) => {
  const root = tempTree(t);
  const cache = tempTree(t, {});
  const run = runWithAddon(`
    console.log('TOTAL', (await addon.buildIndexCached(${JSON.stringify(root)}, ${JSON.stringify(cache)})).totalCount());
    console.log('TOTAL', (await addon.refreshIndex(${JSON.stringify(root)}, ${JSON.stringify(cache)})).totalCount());`);
  assert.equal(run.status, 0, run.stderr.join('\n'));
  assert.deepEqual(run.stdout.filter((line) => line.startsWith('TOTAL')), ['TOTAL 4', 'TOTAL 4']);
  assert.equal(run.stderr.length, 3, run.stderr.join('\n'));
  assert.ok(run.stderr[0].startsWith(`${LOAD_FAILED}读取头部失败: `), run.stderr[0]);
  assert.ok(run.stderr[1].startsWith(SAVE_FAILED), run.stderr[1]);
  assert.ok(run.stderr[2].startsWith(SAVE_FAILED), run.stderr[2]);
});

test('refreshIndex always walks, saves only when given a cache path and never loads', (t) => {
  const root = tempTree(t);
  const dir = tempTree(t, {});
  const cache = path.join(dir, 'root.cache');
  const run = runWithAddon(`
    await addon.refreshIndex(${JSON.stringify(root)});
    console.log('FILES', require('node:fs').readdirSync(${JSON.stringify(dir)}).length);
    await addon.buildIndexCached(${JSON.stringify(root)}, ${JSON.stringify(cache)});
    require('node:fs').writeFileSync(${JSON.stringify(path.join(root, 'new.txt'))}, '');
    console.log('TOTAL', (await addon.refreshIndex(${JSON.stringify(root)}, ${JSON.stringify(cache)})).totalCount());
    console.log('TOTAL', (await addon.buildIndexCached(${JSON.stringify(root)}, ${JSON.stringify(cache)})).totalCount());`);
  assert.equal(run.status, 0, run.stderr.join('\n'));
  assert.ok(run.stdout.includes('FILES 0'));
  assert.deepEqual(run.stdout.filter((line) => line.startsWith('TOTAL')), ['TOTAL 5', 'TOTAL 5']);
  assert.equal(run.stdout.filter((line) => line.startsWith('缓存已加载: ')).length, 1, run.stdout.join('\n'));
  assert.deepEqual(run.stderr, []);
});
