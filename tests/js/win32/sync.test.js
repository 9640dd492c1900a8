'use strict';
// syncIndex of the Windows variant over a test volume: a scratch tree whose change journal is a directory
// of scripted batch files. Here it is C:\vol of the POSIX drive table; on Windows, whose build has no drive
// table, the tree's own path below the temporary directory (never a drive root). The walk numbers the tree
// from 1 in pre-order, so the volume's root directory is number 1 and a tree of one file gives that file
// number 2.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { hitPath, literal, onlyFor, runWithAddon } = require('../support');
const { drives, activeGenerationId, metadataOf } = require('./drives');

const skip = onlyFor('win32', 'syncIndex continues a volume\'s change journal in the Windows variant alone');
const ROOT_FRN = 1;
const TEST_JOURNAL_ID = '544553544A4F5552';
const CREATE = 0x100;
const DELETE = 0x200;
const RENAME_OLD = 0x1000;
const RENAME_NEW = 0x2000;
const UNSAFE_APPLY = '增量状态无法安全应用，保留旧 generation: ';

const DIRS_OFFSET_WORD = 8;
const BUILD_SECS_WORD = 19;

// The store's generation id of parts: "g-" and the FNV-1a 64 hash of the parts joined by NUL bytes.
function generationId(...parts) {
  let hash = 0xcbf29ce484222325n;
  for (const byte of Buffer.from(parts.join('\0'), 'utf8')) {
    hash ^= BigInt(byte);
    hash = (hash * 0x100000001b3n) & 0xffffffffffffffffn;
  }
  return `g-${hash.toString(16).padStart(16, '0')}`;
}

const record = (frn, parentFrn, name, reason, isDir = false) =>
  ({ frn, parent_frn: parentFrn, name, reason, is_dir: isDir });

// The test volume built into a store (its first generation), with the calls a test makes on it.
function builtVolume(t, tree, cache = 'vol-cache') {
  const { env, base, cDir, suffix } = drives(t, { c: { vol: tree } });
  const journal = path.join(base, 'journal');
  fs.mkdirSync(journal);
  const volume = {
    root: process.platform === 'win32' ? path.join(cDir, 'vol') : 'C:\\vol',
    base,
    journal,
    cache: path.join(base, cache),
    store: path.join(base, `${cache}.generations`),
    env: { ...env, _MFT_TEST_CACHE_ROOT: path.join(base, 'daemon-cache'), _MFT_TEST_JOURNAL_DIR: journal },
    suffix,
  };
  volume.built = build(volume);
  return volume;
}

function build(volume, cache = volume.cache) {
  const child = runWithAddon(`
    const output = await addon.buildIndexCachedV2(${literal(volume.root)}, ${literal(cache)});
    report('built', output.volumes[0]);`, { env: volume.env });
  assert.equal(child.status, 0, child.stderr.join('\n'));
  return child.reports.built;
}

// Writes the batch starting at usn and ending at nextUsn, under a temporary name first: a reader must never
// meet half of it.
function writeBatch(volume, usn, nextUsn, records) {
  const file = path.join(volume.journal, `${usn}.json`);
  fs.writeFileSync(`${file}.part`, JSON.stringify({ next_usn: nextUsn, records }));
  fs.renameSync(`${file}.part`, file);
}

// syncIndex from checkpoint in a child: its volume result, the paths a search for query finds, and the
// child's standard error.
function sync(volume, checkpoint, { query = 'zzz-none', cache = volume.cache } = {}) {
  const child = runWithAddon(`
    const output = await addon.syncIndex(${literal(volume.root)}, ${literal(cache)}, ${literal(checkpoint)});
    report('synced', { ...output.volumes[0], paths: output.index.search(${literal(query)}).results.map((hit) => hit.path).sort() });`,
  { env: volume.env });
  assert.equal(child.status, 0, child.stderr.join('\n'));
  return { ...child.reports.synced, stderr: child.stderr };
}

const generationDir = (volume, id) => path.join(volume.store, 'generations', id);
const indexFile = (volume, id) => path.join(generationDir(volume, id), 'index.nvxs');
const generations = (volume) => fs.readdirSync(path.join(volume.store, 'generations')).sort();

// What a sync must leave alone when it keeps the old generation: the manifest and every generation's files.
function storeSnapshot(volume) {
  const files = { manifest: fs.readFileSync(path.join(volume.store, 'manifest.json'), 'utf8') };
  for (const id of generations(volume)) {
    for (const name of fs.readdirSync(generationDir(volume, id))) {
      files[`${id}/${name}`] = fs.readFileSync(path.join(generationDir(volume, id), name)).toString('hex');
    }
  }
  return files;
}

// The active generation and the newest other one, each whole. On Windows also, as whole, the `mapped`
// generations the cleanup had to leave: a live index maps their data file (the committing sync maps its
// base, and a checkpoint generation shares its base's file), and Windows cannot remove a mapped file.
function assertActiveAndOneOther(volume, activeId, { mapped = 0 } = {}) {
  assert.equal(activeGenerationId(volume.store), activeId);
  const ids = generations(volume);
  assert.equal(ids.length, 2 + (process.platform === 'win32' ? mapped : 0), ids.join(', '));
  assert.ok(ids.includes(activeId));
  for (const id of ids) assert.deepEqual(fs.readdirSync(generationDir(volume, id)).sort(), ['index.nvxs', 'metadata.json'], id);
}

test('an unchanged journal commits a checkpoint generation sharing the base index file', { skip }, (t) => {
  const volume = builtVolume(t, { 'keep.txt': '' });
  const base = volume.built;
  const synced = sync(volume, base.checkpoint, { query: 'keep' });
  assert.equal(synced.mode, 'incrementally-synced');
  assert.equal(synced.requiresFullRebuild, undefined);
  const expectedId = generationId(base.generationId, TEST_JOURNAL_ID, base.checkpoint.nextUsn, '[]');
  assert.equal(synced.generationId, expectedId);
  assert.deepEqual(synced.checkpoint, {
    volumeIdentity: base.checkpoint.volumeIdentity, journalId: TEST_JOURNAL_ID, nextUsn: base.checkpoint.nextUsn,
    generationId: expectedId, indexFormatVersion: 4,
  });
  assert.equal(synced.contentGeneratedAtUnixSecs, base.contentGeneratedAtUnixSecs);
  assert.equal(metadataOf(volume.store).content_generated_at_unix_secs, Number(base.contentGeneratedAtUnixSecs));
  assert.deepEqual(synced.paths, [hitPath(volume.root, 'keep.txt')]);
  assert.equal(fs.statSync(indexFile(volume, expectedId)).ino, fs.statSync(indexFile(volume, base.generationId)).ino);
  assertActiveAndOneOther(volume, expectedId);
});

test('file changes commit a file delta: the base directory sections as they were, the new files appended', { skip }, (t) => {
  const volume = builtVolume(t, { 'keep.txt': '' });
  const base = volume.built;
  const startUsn = Number(base.checkpoint.nextUsn);
  writeBatch(volume, startUsn, startUsn + 40, [
    record(1000, ROOT_FRN, 'fresh.txt', CREATE),
    record(2, ROOT_FRN, 'keep.txt', DELETE),
  ]);
  const synced = sync(volume, base.checkpoint, { query: '.txt' });
  assert.equal(synced.mode, 'incrementally-synced');
  assert.deepEqual(synced.paths, [hitPath(volume.root, 'fresh.txt')]);
  assert.equal(synced.checkpoint.nextUsn, String(startUsn + 40));
  assert.ok(Number(synced.contentGeneratedAtUnixSecs) >= Number(base.contentGeneratedAtUnixSecs));
  assert.equal(synced.fileCount, base.fileCount);

  const before = fs.readFileSync(indexFile(volume, base.generationId));
  const after = fs.readFileSync(indexFile(volume, synced.generationId));
  const word = (bytes, i) => bytes.readBigUInt64LE(8 * i);
  assert.equal(word(after, BUILD_SECS_WORD), 0n, 'a file delta records no build time');
  // Directory entries through the path index: copied, not rebuilt.
  const dirSections = (bytes) => bytes.subarray(Number(word(bytes, DIRS_OFFSET_WORD)));
  assert.ok(dirSections(before).equals(dirSections(after)));
  assertActiveAndOneOther(volume, synced.generationId);
});

test('one created directory among thousands of created files commits a full generation', { skip }, (t) => {
  const volume = builtVolume(t, { 'keep.txt': '' });
  const base = volume.built;
  const startUsn = Number(base.checkpoint.nextUsn);
  const records = [];
  for (let i = 0; i < 3000; i += 1) records.push(record(2000 + i, ROOT_FRN, `bulk-${i}.dat`, CREATE));
  records.push(record(9000, ROOT_FRN, 'made-dir', CREATE, true));
  records.push(record(9001, 9000, 'inside-made.txt', CREATE));
  writeBatch(volume, startUsn, startUsn + 100, records);
  const synced = sync(volume, base.checkpoint, { query: 'made' });
  assert.equal(synced.mode, 'incrementally-synced');
  assert.equal(synced.dirCount, base.dirCount + 1);
  assert.equal(synced.fileCount, base.fileCount + 3001);
  assert.deepEqual(synced.paths, [hitPath(volume.root, 'made-dir'), hitPath(volume.root, 'made-dir', 'inside-made.txt')]);
  assertActiveAndOneOther(volume, synced.generationId);
});

// The build's index is held while two syncs commit: Windows cannot remove a file a live index maps, so the
// first cleanup that prunes the generations of that file leaves the pruned one whole, with its metadata, and
// a cleanup after the index is gone removes it.
test('a generation a live index still maps: the cleanup leaves it whole and a later cleanup removes it once released', { skip }, (t) => {
  const volume = builtVolume(t, { 'keep.txt': '' });
  const base = volume.built;
  const startUsn = Number(base.checkpoint.nextUsn);
  const batch = path.join(volume.journal, `${startUsn}.json`);
  const held = runWithAddon(`
    const fs = require('node:fs');
    const held = await addon.buildIndexCachedV2(${literal(volume.root)}, ${literal(volume.cache)});
    const checkpoint = await addon.syncIndex(${literal(volume.root)}, ${literal(volume.cache)}, held.volumes[0].checkpoint);
    fs.writeFileSync(${literal(batch)}, ${literal(JSON.stringify({ next_usn: startUsn + 10, records: [record(1000, ROOT_FRN, 'fresh.txt', CREATE)] }))});
    const delta = await addon.syncIndex(${literal(volume.root)}, ${literal(volume.cache)}, checkpoint.volumes[0].checkpoint);
    report('held', { checkpoint: checkpoint.volumes[0], delta: delta.volumes[0], paths: held.index.search('keep').results.map((hit) => hit.path) });`,
  { env: volume.env });
  assert.equal(held.status, 0, held.stderr.join('\n'));
  const { checkpoint, delta, paths } = held.reports.held;
  assert.equal(checkpoint.mode, 'incrementally-synced');
  assert.equal(delta.mode, 'incrementally-synced');
  assert.deepEqual(paths, [hitPath(volume.root, 'keep.txt')]);
  assertActiveAndOneOther(volume, delta.generationId, { mapped: 1 });

  writeBatch(volume, startUsn + 10, startUsn + 20, [record(1001, ROOT_FRN, 'later.txt', CREATE)]);
  const later = sync(volume, delta.checkpoint, { query: '.txt' });
  assert.equal(later.mode, 'incrementally-synced');
  assert.deepEqual(later.paths, ['fresh.txt', 'keep.txt', 'later.txt'].map((name) => hitPath(volume.root, name)));
  assertActiveAndOneOther(volume, later.generationId);
});

// Two live entries of one directory number and a rename whose old name matches neither: nothing tells which
// one moved.
test('a directory rename that cannot be placed keeps the store and asks for a rebuild', { skip }, (t) => {
  const volume = builtVolume(t, { 'keep.txt': '' });
  const base = volume.built;
  const startUsn = Number(base.checkpoint.nextUsn);
  writeBatch(volume, startUsn, startUsn + 10, [
    record(700, ROOT_FRN, 'twin-a', CREATE, true),
    record(700, ROOT_FRN, 'twin-b', CREATE, true),
    record(700, ROOT_FRN, 'elsewhere', RENAME_OLD, true),
    record(700, ROOT_FRN, 'moved', RENAME_NEW, true),
  ]);
  const before = storeSnapshot(volume);
  const synced = sync(volume, base.checkpoint);
  assert.equal(synced.mode, 'loaded-cache');
  assert.deepEqual(synced.requiresFullRebuild, { reason: 'journal-gap' });
  assert.equal(synced.generationId, base.generationId);
  assert.deepEqual(synced.checkpoint, base.checkpoint);
  assert.deepEqual(synced.stderr.filter((line) => line.startsWith(UNSAFE_APPLY)),
    [`${UNSAFE_APPLY}rename source 无法唯一定位: frn=700, name=elsewhere`]);
  assert.deepEqual(storeSnapshot(volume), before);
});

// A directory moved under its own subdirectory would give every path below it one that never ends in the
// root; the daemon's overlay refuses the same batch.
test('a directory rename that makes a directory its own ancestor keeps the store and asks for a rebuild', { skip }, (t) => {
  const volume = builtVolume(t, { 'keep.txt': '' });
  const base = volume.built;
  const startUsn = Number(base.checkpoint.nextUsn);
  writeBatch(volume, startUsn, startUsn + 10, [
    record(800, ROOT_FRN, 'cyA', CREATE, true),
    record(801, 800, 'cyB', CREATE, true),
    record(802, 801, 'in-cycle.dat', CREATE),
    record(800, ROOT_FRN, 'cyA', RENAME_OLD, true),
    record(800, 801, 'cyA', RENAME_NEW, true),
  ]);
  const before = storeSnapshot(volume);
  const synced = sync(volume, base.checkpoint, { query: 'in-cycle' });
  assert.equal(synced.mode, 'loaded-cache');
  assert.deepEqual(synced.requiresFullRebuild, { reason: 'journal-gap' });
  assert.equal(synced.generationId, base.generationId);
  assert.deepEqual(synced.paths, []);
  assert.deepEqual(synced.stderr.filter((line) => line.startsWith(UNSAFE_APPLY)), [`${UNSAFE_APPLY}目录父链成环: frn=800`]);
  assert.deepEqual(storeSnapshot(volume), before);
});

test('a checkpoint that differs from the stored one in any field is cache-incompatible and writes nothing', { skip }, (t) => {
  const volume = builtVolume(t, { 'keep.txt': '' });
  const { checkpoint } = volume.built;
  const before = storeSnapshot(volume);
  const changed = [
    ['journalId', '544553544A4F5553'],
    ['nextUsn', String(Number(checkpoint.nextUsn) - 1)],
    ['generationId', `${checkpoint.generationId}0`],
    ['indexFormatVersion', 3],
  ];
  for (const [field, value] of changed) {
    const synced = sync(volume, { ...checkpoint, [field]: value });
    assert.equal(synced.mode, 'loaded-cache', field);
    assert.deepEqual(synced.requiresFullRebuild, { reason: 'cache-incompatible' }, field);
    assert.equal(synced.generationId, volume.built.generationId, field);
  }
  // The volume identity is part of the store's identity: no generation of another volume loads at all.
  const other = runWithAddon(`
    report('rejected', await rejected(addon.syncIndex(${literal(volume.root)}, ${literal(volume.cache)},
      ${literal({ ...checkpoint, volumeIdentity: `${checkpoint.volumeIdentity}X` })})));`, { env: volume.env });
  assert.equal(other.reports.rejected?.code, 'GenericFailure', other.stderr.join('\n'));
  assert.deepEqual(storeSnapshot(volume), before);
});

test('the same old checkpoint twice: the first sync continues it, the second is cache-incompatible', { skip }, (t) => {
  const volume = builtVolume(t, { 'keep.txt': '' });
  const first = sync(volume, volume.built.checkpoint);
  assert.equal(first.mode, 'incrementally-synced');
  const second = sync(volume, volume.built.checkpoint);
  assert.equal(second.mode, 'loaded-cache');
  assert.deepEqual(second.requiresFullRebuild, { reason: 'cache-incompatible' });
  assert.equal(second.generationId, first.generationId);
  const third = sync(volume, first.checkpoint);
  assert.equal(third.mode, 'incrementally-synced');
  assertActiveAndOneOther(volume, third.generationId, { mapped: 1 });
});

test('two stores of one tree synced over the same changes get the same new generation id', { skip }, (t) => {
  const volume = builtVolume(t, { 'keep.txt': '' });
  const otherCache = path.join(volume.base, 'other-cache');
  const other = build(volume, otherCache);
  assert.equal(other.generationId, volume.built.generationId);
  const startUsn = Number(volume.built.checkpoint.nextUsn);
  writeBatch(volume, startUsn, startUsn + 5, [record(1000, ROOT_FRN, 'same.txt', CREATE)]);
  const one = sync(volume, volume.built.checkpoint);
  const two = sync(volume, other.checkpoint, { cache: otherCache });
  assert.equal(one.mode, 'incrementally-synced');
  assert.equal(one.generationId, two.generationId);
  assert.deepEqual(one.checkpoint, two.checkpoint);
});
