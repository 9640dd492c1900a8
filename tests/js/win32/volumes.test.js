'use strict';
// The Windows variant's roots and volume builds, over the test drive table: drive C and D are scratch
// trees, E a missing path. Every call runs in a child process, whose environment carries the table.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { literal, makeTree, onlyFor, posixOnly, runWithAddon } = require('../support');
const { drives, metadataOf } = require('./drives');

const skip = onlyFor('win32', 'drive roots, volume scans and volume stores are the Windows variant\'s') ||
  posixOnly('the POSIX drive table: on Windows these roots are the real drives');
const FALLBACK = '[norvex] MFT 不可用 (';

test('createSync("/") indexes every drive that is a directory and joins hits with a backslash', { skip }, (t) => {
  const { env } = drives(t, { c: { docs: { 'hello.txt': '' } }, d: { 'hello-d.txt': '' } });
  const child = runWithAddon(`
    const index = addon.Norvex.createSync('/');
    report('paths', index.search('hello').results.map((hit) => hit.path).sort());`, { env });
  assert.equal(child.status, 0, child.stderr.join('\n'));
  assert.deepEqual(child.reports.paths, ['C:\\docs\\hello.txt', 'D:\\hello-d.txt']);
  assert.equal(child.stderr.filter((line) => line.startsWith(FALLBACK)).length, 2, child.stderr.join('\n'));
});

test('an excluded name keeps its directory but not what is inside, whatever its case', { skip }, (t) => {
  const { env } = drives(t, { c: { node_modules: { 'inside.js': '' }, node_modules2: { 'kept.js': '' } } });
  const child = runWithAddon(`
    const index = await addon.buildIndex('/', ['Node_Modules']);
    report('paths', index.search('js').results.map((hit) => hit.path).sort());
    report('dirs', index.search('node_modules').results.map((hit) => hit.path).sort());`, { env });
  assert.equal(child.status, 0, child.stderr.join('\n'));
  assert.deepEqual(child.reports.paths, ['C:\\node_modules2\\kept.js']);
  assert.deepEqual(child.reports.dirs, ['C:\\node_modules', 'C:\\node_modules2', 'C:\\node_modules2\\kept.js']);
});

test('with no drive at all createSync("/") throws', { skip }, (t) => {
  const { env } = drives(t);
  const child = runWithAddon(`report('thrown', thrown(() => addon.Norvex.createSync('/')));`,
    { env: { ...env, _MFT_TEST_DRIVE_MAP: '' } });
  assert.deepEqual(child.reports.thrown,
    { name: 'Error', code: 'GenericFailure', message: '没有可访问的 Windows 文件系统卷', isError: true });
});

test('buildIndexCached("/") keeps one version-1 file per drive letter and loads them next time', { skip }, (t) => {
  const { env, cache } = drives(t, { c: { 'a.txt': '' }, d: { 'b.txt': '' } });
  const body = `report('total', (await addon.buildIndexCached('/', ${literal(cache)})).totalCount());`;
  const first = runWithAddon(body, { env });
  assert.equal(first.status, 0, first.stderr.join('\n'));
  assert.deepEqual(fs.readdirSync(`${cache}.volumes`).sort(), ['C.cache', 'D.cache']);
  const second = runWithAddon(body, { env });
  assert.equal(second.reports.total, first.reports.total);
  assert.equal(second.stdout.filter((line) => line.startsWith('缓存已加载: ')).length, 2, second.stdout.join('\n'));
});

test('buildIndexRootsV2 of two drives keeps a store per letter with win32 records and no checkpoint', { skip }, (t) => {
  const { env, cache } = drives(t, { c: { 'a.txt': '' }, d: { 'b.txt': '' } });
  const child = runWithAddon(`
    const output = await addon.buildIndexRootsV2(['C:\\\\', 'D:\\\\'], ${literal(cache)});
    report('output', { mode: output.mode, checkpoint: output.checkpoint ?? null,
      volumes: output.volumes.map((v) => [v.root, v.mode, v.requiresFullRebuild?.reason, v.checkpoint ?? null]) });`,
  { env });
  assert.equal(child.status, 0, child.stderr.join('\n'));
  assert.deepEqual(child.reports.output, {
    mode: 'fully-rebuilt', checkpoint: null,
    volumes: [['C:\\', 'fully-rebuilt', 'unsupported-fs', null], ['D:\\', 'fully-rebuilt', 'unsupported-fs', null]],
  });
  assert.deepEqual(fs.readdirSync(`${cache}.volumes`).sort(), ['C.cache.generations', 'D.cache.generations']);
  const metadata = metadataOf(path.join(`${cache}.volumes`, 'C.cache.generations'));
  assert.equal(metadata.compatibility.platform, 'win32');
  assert.equal(metadata.checkpoint, null);
});

test('one cache path built for C:\\a, then C:\\b, then C:\\a gives each root its own files', { skip }, (t) => {
  const { env, cache } = drives(t, { c: { a: { 'only-a.txt': '' }, b: { 'only-b.txt': '' } } });
  const steps = [
    ['C:\\a', 'fully-rebuilt', ['C:\\a\\only-a.txt']],
    ['C:\\b', 'fully-rebuilt', ['C:\\b\\only-b.txt']],
    ['C:\\a', 'loaded-cache', ['C:\\a\\only-a.txt']],
  ];
  for (const [root, mode, paths] of steps) {
    const child = runWithAddon(`
      const output = await addon.buildIndexCachedV2(${literal(root)}, ${literal(cache)});
      report('output', { mode: output.mode, paths: output.index.search('only').results.map((hit) => hit.path).sort() });`,
    { env });
    assert.equal(child.status, 0, child.stderr.join('\n'));
    assert.deepEqual(child.reports.output, { mode, paths }, root);
  }
});

test('roots below one drive get a store each and find their own files', { skip }, (t) => {
  const { env, cache } = drives(t, { c: { a: { 'only-a.txt': '' }, b: { 'only-b.txt': '' } } });
  const child = runWithAddon(`
    const output = await addon.buildIndexRootsV2(['C:\\\\a', 'C:\\\\b'], ${literal(cache)});
    report('paths', output.index.search('only').results.map((hit) => hit.path).sort());`, { env });
  assert.equal(child.status, 0, child.stderr.join('\n'));
  assert.deepEqual(child.reports.paths, ['C:\\a\\only-a.txt', 'C:\\b\\only-b.txt']);
  assert.equal(fs.readdirSync(`${cache}.volumes`).filter((name) => name.startsWith('root-')).length, 2);
});

test('a root without a drive letter is unverified and rebuilt every time', { skip }, (t) => {
  const { env, base } = drives(t);
  const tree = makeTree({ 'x.txt': '' }, fs.mkdirSync(path.join(base, 'plain')) ?? path.join(base, 'plain'));
  const cache = path.join(base, 'plain-cache');
  const body = `report('mode', (await addon.buildIndexCachedV2(${literal(tree)}, ${literal(cache)})).mode);`;
  assert.equal(runWithAddon(body, { env }).reports.mode, 'fully-rebuilt');
  assert.equal(runWithAddon(body, { env }).reports.mode, 'fully-rebuilt');
  assert.match(metadataOf(`${cache}.generations`).identity.volume_identity, /^unverified:/);
});

// The test volume is a directory below a drive root whose journal is scripted: its generations carry its own
// identity, so a sync from their checkpoint continues them, and a change that keeps the count still gets a new id.
test('a test volume is checkpointed under its own identity and a rename keeping the count is rebuilt', { skip }, (t) => {
  const { env, base, cDir, suffix } = drives(t, { c: { vol: { 'old-name.txt': '' } } });
  const journal = fs.mkdirSync(path.join(base, 'journal')) ?? path.join(base, 'journal');
  const cache = path.join(base, 'vol-cache');
  const testEnv = { ...env, _MFT_TEST_CACHE_ROOT: path.join(base, 'daemon-cache'), _MFT_TEST_JOURNAL_DIR: journal };
  const build = (call) => runWithAddon(`
    const output = await addon.${call}('C:\\\\vol', ${literal(cache)});
    const synced = await addon.syncIndex('C:\\\\vol', ${literal(cache)}, output.checkpoint);
    report('output', { mode: output.mode, reason: output.requiresFullRebuild?.reason ?? null, id: output.volumes[0].generationId,
      checkpoint: output.checkpoint, synced: [synced.mode, synced.generationId],
      names: output.index.search('name').results.map((hit) => hit.path) });`, { env: testEnv });
  const first = build('buildIndexCachedV2');
  assert.equal(first.status, 0, first.stderr.join('\n'));
  const { checkpoint } = first.reports.output;
  assert.deepEqual([checkpoint.volumeIdentity, checkpoint.journalId, checkpoint.nextUsn],
    [`NTFS:TEST-${suffix.toUpperCase()}`, '544553544A4F5552', '0']);
  const [syncMode, syncedId] = first.reports.output.synced;
  assert.equal(syncMode, 'incrementally-synced');
  assert.notEqual(syncedId, first.reports.output.id);

  const again = build('buildIndexCachedV2').reports.output;
  assert.deepEqual([again.mode, again.id], ['loaded-cache', syncedId]);

  fs.renameSync(path.join(cDir, 'vol', 'old-name.txt'), path.join(cDir, 'vol', 'new-name.txt'));
  const renamed = build('refreshIndexV2').reports.output;
  assert.equal(renamed.mode, 'fully-rebuilt');
  assert.notEqual(renamed.id, first.reports.output.id);
  assert.deepEqual(renamed.names, ['C:\\vol\\new-name.txt']);
  assert.equal(renamed.synced[0], 'incrementally-synced');
});
