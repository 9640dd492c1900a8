'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { loadAddon, addonPath, variant, makeTree, posixOnly, removeTree } = require('./support');

const addon = loadAddon();

const FUNCTIONS = [
  'buildIndex', 'buildIndexCached', 'buildIndexCachedV2', 'buildIndexRoots', 'buildIndexRootsV2', 'daemonRefresh',
  'daemonSearch', 'daemonStatus', 'getIndexCompatibility', 'refreshIndex', 'refreshIndexV2', 'searchStatus',
  'startDaemon', 'startDaemonElevated', 'stopDaemon', 'syncIndex',
];
const CLASSES = ['BuildIndexTask', 'BuildIndexV2Task', 'DaemonRefreshTask', 'Norvex', 'RefreshIndexTask', 'SyncIndexTask'];
const ENUMS = {
  SearchPlatform: { Win32: 'win32', Darwin: 'darwin' },
  SearchElevation: { RequiredForFastPath: 'required-for-fast-path', NotRequired: 'not-required' },
  SearchLifecycle: {
    Stopped: 'stopped', Starting: 'starting', Building: 'building', Ready: 'ready',
    Degraded: 'degraded', Stopping: 'stopping', Failed: 'failed',
  },
  SearchTargetKind: { Volume: 'volume', Root: 'root' },
  SearchFreshnessMode: { ContinuousUsn: 'continuous-usn', Snapshot: 'snapshot' },
  SearchFreshnessPhase: {
    Inactive: 'inactive', Initializing: 'initializing', Watching: 'watching', CatchingUp: 'catching-up',
    Compacting: 'compacting', Degraded: 'degraded', NotApplicable: 'not-applicable',
  },
  SearchStatusReasonCode: {
    Permission: 'permission', JournalGap: 'journal-gap', VolumeChanged: 'volume-changed',
    CheckpointInvalid: 'checkpoint-invalid', StorageFull: 'storage-full', CorruptState: 'corrupt-state', Io: 'io',
    InitialBuildFailed: 'initial-build-failed', UnsupportedCapability: 'unsupported-capability', Unknown: 'unknown',
  },
};
const NO_CONSTRUCTOR = 'Class contains no `constructor`, can not new it!';

test('the exports are exactly the functions, classes and enums', () => {
  const expected = [...FUNCTIONS, ...CLASSES, ...Object.keys(ENUMS)].sort();
  assert.deepEqual(Object.getOwnPropertyNames(addon).sort(), expected);
  for (const name of [...FUNCTIONS, ...CLASSES]) assert.equal(typeof addon[name], 'function', name);
});

test('enum members are read-only, fixed and not enumerable', () => {
  for (const [name, members] of Object.entries(ENUMS)) {
    const object = addon[name];
    assert.deepEqual(Object.keys(object), [], name);
    assert.deepEqual(Object.getOwnPropertyNames(object), Object.keys(members), name);
    for (const [key, text] of Object.entries(members)) {
      assert.deepEqual(Object.getOwnPropertyDescriptor(object, key),
        { value: text, writable: false, enumerable: false, configurable: false }, `${name}.${key}`);
    }
  }
  assert.throws(() => { addon.SearchPlatform.Win32 = 'other'; }, TypeError);
  assert.equal(addon.SearchPlatform.Win32, 'win32');
});

test('no class can be made with new', () => {
  for (const name of CLASSES) {
    assert.throws(() => new addon[name](), { message: NO_CONSTRUCTOR, code: 'GenericFailure' }, name);
  }
  class Derived extends addon.Norvex {}
  assert.throws(() => new Derived(), { message: NO_CONSTRUCTOR });
});

test('the task classes have no members', () => {
  for (const name of CLASSES.filter((each) => each !== 'Norvex')) {
    assert.deepEqual(Object.getOwnPropertyNames(addon[name].prototype), ['constructor'], name);
  }
});

test('getIndexCompatibility reports the records of this build', () => {
  const compatibility = addon.getIndexCompatibility();
  assert.deepEqual(Object.entries(compatibility), [
    ['indexFormatVersion', 4],
    ['nativeAbi', 'norvex-napi-v2'],
    ['normalizationRulesVersion', 1],
    ['platform', variant === 'win32' ? 'win32' : 'macos'],
    ['arch', 'x64'],
  ]);
});

test('loading starts no thread', { skip: posixOnly('counts threads in /proc') }, () => {
  const script = `
    const threads = () => require('node:fs').readdirSync('/proc/self/task').length;
    const before = threads();
    require(${JSON.stringify(addonPath)});
    console.log(before, threads());`;
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8' });
  const [before, after] = child.stdout.trim().split(' ').map(Number);
  assert.ok(before > 0, child.stderr);
  assert.equal(after, before);
});

test('argument errors are thrown at the call, before any promise exists', (t) => {
  const root = makeTree({ 'a.txt': '' });
  t.after(() => removeTree(root));
  const cyclic = {};
  cyclic.self = cyclic;
  const cases = [
    ['a root that is a number', () => addon.buildIndex(5), 'StringExpected', /`Number 5`/],
    ['a root that is a boolean', () => addon.buildIndex(true), 'StringExpected', /`Boolean true`/],
    ['a root that is an object', () => addon.buildIndex({ a: 1 }), 'StringExpected', /`Object \{"a":1\}`/],
    ['a cyclic object', () => addon.buildIndex(cyclic), 'StringExpected', /`Object`/],
    ['an object holding a BigInt', () => addon.buildIndex({ n: 1n }), 'StringExpected', /`Object`/],
    ['a BigInt', () => addon.buildIndex(1n), 'StringExpected', /`BigInt`/],
    ['roots that are not an array', () => addon.buildIndexRoots('/'), 'InvalidArg', /^Given napi value is not an array$/],
    ['a root in the array that is not a string', () => addon.buildIndexRoots([root, 7]), 'StringExpected', /`Number 7`/],
    // An array's length is the caller's to choose; only its elements say what the array holds.
    ['a vast array of holes', () => addon.buildIndexRoots(new Array(2 ** 32 - 1)), 'StringExpected', /`Undefined`/],
    ['excluded names that are not an array', () => addon.buildIndex(root, 'node_modules'), 'InvalidArg', /not an array/],
    ['a missing cache path', () => addon.buildIndexCached(root), 'StringExpected', /`Undefined`/],
    ['a cache path that is not a string', () => addon.refreshIndex(root, 3), 'StringExpected', /`Number 3`/],
  ];
  for (const [label, call, code, message] of cases) {
    assert.throws(call, (error) => {
      assert.ok(error instanceof Error, label);
      assert.equal(error.code, code, label);
      assert.match(error.message, message, label);
      return true;
    }, label);
  }
});

test('instance methods refuse a this that is not a Norvex instance', () => {
  const reason = 'Failed to unwrap exclusive reference of `JsNorvex` type from napi value';
  const { prototype } = addon.Norvex;
  for (const receiver of [{}, Object.create(prototype)]) {
    assert.throws(() => prototype.fileCount.call(receiver), { message: reason, code: 'InvalidArg' });
    assert.throws(() => prototype.search.call(receiver, 'a'), { message: reason, code: 'InvalidArg' });
  }
  assert.throws(() => prototype.totalCount.call(5), { message: reason, code: 'InvalidArg' });
});
