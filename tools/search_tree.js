'use strict';
// Indexes a real directory tree through the built add-on, the way the host does, and searches it: prints
// the counts and the build time, then for each query its ranked results and the search time.
//
//   node tools/search_tree.js <add-on module> [root (default /usr)] [query ...]
const path = require('node:path');
const { performance } = require('node:perf_hooks');

const DEFAULT_QUERIES = ['zlib', 'python3 site-packages', 'bin ls', 'stdio.h'];
const SHOWN = 10;

async function main() {
  const [modulePath, root = '/usr', ...given] = process.argv.slice(2);
  if (!modulePath) throw new Error('usage: node tools/search_tree.js <add-on module> [root] [query ...]');
  const { buildIndex } = require(path.resolve(modulePath));

  const started = performance.now();
  const index = await buildIndex(root);
  const wall = (performance.now() - started) / 1000;
  console.log(`\n${root}: ${index.totalCount()} entries (${index.fileCount()} files, ${index.dirCount()} directories)`);
  console.log(`built in ${index.elapsedSecs().toFixed(2)} s (${wall.toFixed(2)} s until the promise resolved)`);

  for (const query of given.length > 0 ? given : DEFAULT_QUERIES) {
    const { results, totalFound, elapsedMs } = index.search(query, SHOWN);
    console.log(`\n"${query}": ${totalFound} matches, searched in ${elapsedMs.toFixed(2)} ms`);
    results.forEach((result, rank) => {
      const kind = result.isApp ? 'app' : result.isDir ? 'dir' : 'file';
      console.log(`${String(rank + 1).padStart(3)}. [${kind}] ${result.path}`);
    });
  }
}

main().catch((error) => {
  console.error(`${error.code ?? 'Error'}: ${error.message}`);
  process.exitCode = 1;
});
