'use strict';
// The version-2 index functions over generation stores. Every call that walks runs in a child process,
// since the walker writes progress lines to standard output. The Windows variant is given each tree as a
// directory of a drive (a whole drive has a volume identity; a root without a letter is never reused).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const {
  hitPath, loadAddon, literal, makeTree, onlyFor, posixOnly, readableAddonCopy, removeTree, runWithAddon, volumeEnv, volumeRoot,
} = require('./support');

// 2 files and 2 directories, the root included.
const BASIC_TREE = { 'a.txt': '', sub: { 'b.txt': '' } };
const UNSUPPORTED = { reason: 'unsupported-fs' };

// The generation id of the parts: "g-" and the FNV-1a 64 hash of the parts joined by NUL bytes.
function generationId(parts) {
  let hash = 0xcbf29ce484222325n;
  for (const byte of Buffer.from(parts.join('\0'))) {
    hash = ((hash ^ BigInt(byte)) * 0x100000001b3n) & 0xffffffffffffffffn;
  }
  return `g-${hash.toString(16).padStart(16, '0')}`;
}

function tempTree(t, layout = BASIC_TREE) {
  const dir = makeTree(layout);
  t.after(() => removeTree(dir));
  return dir;
}

// An output without the index and the times, which differ from run to run.
const OUTPUT_REPORT = `
  const plain = (output) => {
    const { index, elapsedSecs, volumes, ...rest } = output;
    return { ...rest, volumes: volumes.map(({ elapsedSecs: ignored, ...volume }) => volume), keys: Object.keys(output) };
  };`;

function run(body) {
  const child = runWithAddon(OUTPUT_REPORT + body, { env: volumeEnv });
  assert.equal(child.status, 0, child.stderr.join('\n'));
  return child;
}

test('a root is rebuilt once and then loaded from its generation store', (t) => {
  const root = volumeRoot(tempTree(t));
  const cache = path.join(tempTree(t, {}), 'idx');
  const { reports } = run(`
    const first = await addon.buildIndexCachedV2(${literal(root)}, ${literal(cache)});
    const second = await addon.buildIndexCachedV2(${literal(root)}, ${literal(cache)}, undefined);
    report('first', plain(first));
    report('second', plain(second));
    report('found', second.index.search('b.txt').results.map((r) => r.path));
    report('types', [typeof first.totalCount, typeof first.contentGeneratedAtUnixSecs, typeof first.elapsedSecs]);
    report('forced', plain(await addon.refreshIndexV2(${literal(root)}, ${literal(cache)})));`);
  const { first, second, forced } = reports;
  const rootId = first.volumes[0].generationId;
  assert.match(first.contentGeneratedAtUnixSecs, /^[1-9][0-9]*$/);
  assert.deepEqual(first.keys, ['index', 'mode', 'generationId', 'totalCount', 'fileCount', 'dirCount',
    'elapsedSecs', 'contentGeneratedAtUnixSecs', 'requiresFullRebuild', 'volumes']);
  const counts = { totalCount: 4, fileCount: 2, dirCount: 2 };
  for (const [output, mode] of [[first, 'fully-rebuilt'], [second, 'loaded-cache'], [forced, 'fully-rebuilt']]) {
    assert.equal(output.mode, mode);
    assert.deepEqual(output.requiresFullRebuild, UNSUPPORTED);
    assert.equal('checkpoint' in output, false);
    assert.equal(output.volumes.length, 1);
    const [volume] = output.volumes;
    assert.deepEqual(volume, {
      root, mode, generationId: volume.generationId, ...counts,
      contentGeneratedAtUnixSecs: volume.contentGeneratedAtUnixSecs, requiresFullRebuild: UNSUPPORTED,
    });
    // The summary's id is the id of the roots' ids, not the root's own.
    assert.equal(output.generationId, generationId([volume.generationId]));
    assert.notEqual(output.generationId, volume.generationId);
  }
  assert.equal(second.volumes[0].generationId, rootId);
  assert.equal(second.contentGeneratedAtUnixSecs, first.contentGeneratedAtUnixSecs);
  assert.deepEqual(reports.found, [hitPath(root, 'sub', 'b.txt')]);
  assert.deepEqual(reports.types, ['number', 'string', 'number']);
});

test('other exclusions make the next build rebuild; their order, case and blanks do not', (t) => {
  const root = volumeRoot(tempTree(t, { ...BASIC_TREE, skip: { 'c.txt': '' } }));
  const cache = path.join(tempTree(t, {}), 'idx');
  const { reports } = run(`
    const modes = [];
    for (const exclude of [['skip', 'x'], [' X ', 'SKIP', 'skip'], ['x']]) {
      modes.push((await addon.buildIndexCachedV2(${literal(root)}, ${literal(cache)}, exclude)).mode);
    }
    report('modes', modes);`);
  assert.deepEqual(reports.modes, ['fully-rebuilt', 'loaded-cache', 'fully-rebuilt']);
});

test('a tree changed within the same second gets a new generation', (t) => {
  const dir = tempTree(t);
  const root = volumeRoot(dir);
  const cache = path.join(tempTree(t, {}), 'idx');
  // Two rebuilds of a tiny tree nearly always fall in one second; retry the rare pair that does not.
  const { reports } = run(`
    const fs = require('node:fs');
    const path = require('node:path');
    let attempt = 0;
    for (; attempt < 20; attempt++) {
      fs.rmSync(path.join(${literal(dir)}, 'new-name.txt'), { force: true });
      fs.writeFileSync(path.join(${literal(dir)}, 'old-name.txt'), '');
      const before = await addon.refreshIndexV2(${literal(root)}, ${literal(cache)});
      fs.renameSync(path.join(${literal(dir)}, 'old-name.txt'), path.join(${literal(dir)}, 'new-name.txt'));
      const after = await addon.refreshIndexV2(${literal(root)}, ${literal(cache)});
      if (before.contentGeneratedAtUnixSecs !== after.contentGeneratedAtUnixSecs) continue;
      report('sameCount', before.totalCount === after.totalCount);
      report('newId', before.volumes[0].generationId !== after.volumes[0].generationId);
      report('found', after.index.search('new-name').results.length);
      report('reloaded', (await addon.buildIndexCachedV2(${literal(root)}, ${literal(cache)})).index.search('new-name').results.length);
      break;
    }
    report('attempts', attempt);`);
  assert.ok(reports.attempts < 20, 'no two rebuilds fell within one second');
  assert.deepEqual([reports.sameCount, reports.newId, reports.found, reports.reloaded], [true, true, 1, 1]);
});

test('several roots that are not whole drives get a store each', (t) => {
  const first = volumeRoot(tempTree(t));
  const second = volumeRoot(tempTree(t, { 'only.txt': '' }));
  const cacheDir = path.join(tempTree(t, {}), 'idx');
  const { reports } = run(`
    report('first', plain(await addon.buildIndexRootsV2([${literal(first)}, ${literal(second)}], ${literal(cacheDir)})));
    report('second', plain(await addon.buildIndexRootsV2([${literal(first)}, ${literal(second)}], ${literal(cacheDir)})));
    report('none', plain(await addon.buildIndexRootsV2([], ${literal(cacheDir)})));`);
  const stores = fs.readdirSync(`${cacheDir}.volumes`);
  assert.equal(stores.length, 2);
  for (const store of stores) assert.match(store, /^root-[0-9a-f]{16}\.cache\.generations$/);
  const { first: built, second: loaded } = reports;
  assert.equal(built.mode, 'fully-rebuilt');
  assert.equal(loaded.mode, 'loaded-cache');
  assert.deepEqual(loaded.volumes.map((v) => v.root), [first, second]);
  assert.deepEqual(loaded.volumes.map((v) => v.generationId), built.volumes.map((v) => v.generationId));
  assert.equal(loaded.generationId, generationId(loaded.volumes.map((v) => v.generationId)));
  assert.deepEqual([loaded.totalCount, loaded.fileCount, loaded.dirCount], [6, 3, 3]);
  assert.equal(loaded.contentGeneratedAtUnixSecs,
    String(Math.max(...loaded.volumes.map((v) => Number(v.contentGeneratedAtUnixSecs)))));
  assert.equal('checkpoint' in loaded, false);
  assert.deepEqual(reports.none, {
    mode: 'loaded-cache', generationId: 'g-cbf29ce484222325', totalCount: 0, fileCount: 0, dirCount: 0,
    contentGeneratedAtUnixSecs: '0', volumes: [],
    keys: ['index', 'mode', 'generationId', 'totalCount', 'fileCount', 'dirCount', 'elapsedSecs',
      'contentGeneratedAtUnixSecs', 'volumes'],
  });
});

test('syncIndex compares the stored checkpoint with the caller\'s', {
  skip: onlyFor('darwin', 'the Windows variant\'s syncIndex continues from the journal, whose suite comes with it'),
}, (t) => {
  const root = tempTree(t);
  const cache = path.join(tempTree(t, {}), 'idx');
  const volumeIdentity = `root:${root}`;
  const checkpoint = { volumeIdentity, journalId: 'j-1', nextUsn: '42', generationId: 'g-x', indexFormatVersion: 4 };
  const built = run(`report('id', (await addon.buildIndexCachedV2(${literal(root)}, ${literal(cache)})).volumes[0].generationId);`);
  const sync = (cp) => `plain(await addon.syncIndex(${literal(root)}, ${literal(cache)}, ${literal(cp)}))`;
  const before = run(`
    report('noCheckpoint', ${sync(checkpoint)});
    report('otherVolume', await rejected(addon.syncIndex(${literal(root)}, ${literal(cache)}, ${literal({ ...checkpoint, volumeIdentity: 'root:/elsewhere' })})));`);
  const expected = (reason, stored) => {
    const result = {
      mode: 'loaded-cache', generationId: built.reports.id, totalCount: 4, fileCount: 2, dirCount: 2,
      contentGeneratedAtUnixSecs: before.reports.noCheckpoint.contentGeneratedAtUnixSecs,
      ...(stored ? { checkpoint: stored } : {}), requiresFullRebuild: { reason },
    };
    return { ...result, volumes: [{ root, ...result }] };
  };
  const { keys, ...noCheckpoint } = before.reports.noCheckpoint;
  assert.deepEqual(noCheckpoint, expected('cache-incompatible'));
  assert.equal(before.reports.otherVolume.code, 'GenericFailure');
  assert.equal(before.reports.otherVolume.message, '没有完整且兼容的 mmap generation');

  // A generation that carries a checkpoint, as the Windows build writes them.
  const metadataPath = path.join(`${cache}.generations`, 'generations', built.reports.id, 'metadata.json');
  const metadata = JSON.parse(fs.readFileSync(metadataPath, 'utf8'));
  metadata.checkpoint = { volume_identity: volumeIdentity, journal_id: 'j-1', next_usn: '42', generation_id: 'g-x', index_format_version: 4 };
  fs.writeFileSync(metadataPath, `${JSON.stringify(metadata)}\n`);
  const after = run(`
    report('same', ${sync(checkpoint)});
    report('moved', ${sync({ ...checkpoint, nextUsn: '43' })});`);
  for (const [name, reason] of [['same', 'unsupported-fs'], ['moved', 'cache-incompatible']]) {
    const { keys: ignored, ...output } = after.reports[name];
    assert.deepEqual(output, expected(reason, checkpoint), name);
  }
});

test('syncIndex checks its checkpoint argument before anything runs', () => {
  const addon = loadAddon();
  const full = { volumeIdentity: 'v', journalId: 'j', nextUsn: '1', generationId: 'g', indexFormatVersion: 4 };
  const { nextUsn, ...withoutNextUsn } = full;
  const cases = [
    [withoutNextUsn, { code: 'InvalidArg', message: 'Missing field `nextUsn`' }],
    [{ ...full, journalId: undefined }, { code: 'InvalidArg', message: 'Missing field `journalId`' }],
    [{ ...full, indexFormatVersion: '4' }, { code: 'NumberExpected', message: /^Failed to convert .* on VolumeIndexCheckpoint\.indexFormatVersion$/ }],
    [{ ...full, generationId: null }, { code: 'StringExpected', message: /^Failed to convert .* on VolumeIndexCheckpoint\.generationId$/ }],
    [null, { code: 'ObjectExpected', message: 'Failed to get property with field `volumeIdentity`' }],
    [undefined, { code: 'ObjectExpected', message: 'Failed to get property with field `volumeIdentity`' }],
  ];
  for (const [checkpoint, expected] of cases) {
    assert.throws(() => addon.syncIndex('/', '/nonexistent', checkpoint), expected, JSON.stringify(checkpoint));
  }
  assert.throws(() => addon.syncIndex('/', 5, full), { code: 'StringExpected' });
  assert.throws(() => addon.buildIndexRootsV2('/', '/x'), { code: 'InvalidArg', message: 'Given napi value is not an array' });
  assert.throws(() => addon.refreshIndexV2('/'), { code: 'StringExpected' });
});

test('a commit refused for lack of permission keeps the stored generation', {
  skip: posixOnly('another user (setpriv): under Wine every process has one user and an admin token'),
}, (t) => {
  if (process.getuid() !== 0) return t.skip('needs root to run the add-on as another user against a root-owned cache');
  const dir = tempTree(t);
  const root = volumeRoot(dir);
  const caches = tempTree(t, {});
  for (const each of [dir, path.join(dir, 'sub'), caches]) fs.chmodSync(each, 0o755);
  const withOld = path.join(caches, 'old');
  run(`await addon.buildIndexCachedV2(${literal(root)}, ${literal(withOld)});`);
  const { addon: readableAddon } = readableAddonCopy(t);
  const asNobody = (cache) => spawnSync('setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups', process.execPath,
    '-e', `
      const addon = require(${literal(readableAddon)});
      addon.refreshIndexV2(${literal(root)}, ${literal(cache)}).then(
        (output) => console.log('@@' + JSON.stringify([output.mode, output.requiresFullRebuild.reason, output.volumes[0].generationId])),
        (error) => console.log('@@' + JSON.stringify([error.code, error.message])));`],
    { encoding: 'utf8', env: volumeEnv });
  const probe = asNobody(path.join(caches, 'probe'));
  if (probe.error || probe.status !== 0) return t.skip(`cannot run node as another user: ${probe.error ?? probe.stderr}`);
  const outcome = (child) => JSON.parse(child.stdout.split('\n').find((line) => line.startsWith('@@')).slice(2));
  const oldId = fs.readdirSync(path.join(`${withOld}.generations`, 'generations'))[0];

  const kept = asNobody(withOld);
  assert.deepEqual(outcome(kept), ['loaded-cache', 'permission', oldId]);
  assert.match(kept.stderr, /^cache 写入权限不足，继续使用旧 generation: [^:\n]+失败: Permission denied \(os error 13\)\n$/);

  const fresh = asNobody(path.join(caches, 'fresh'));
  assert.deepEqual(outcome(fresh), ['GenericFailure', '创建 generation 目录失败: Permission denied (os error 13)']);
  assert.equal(fresh.stderr, '');
});
