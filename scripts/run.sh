#!/usr/bin/env bash
# The main job: installs what is missing, builds everything, then indexes a real directory tree through the
# Node-API add-on and searches it, printing the ranked results, the counts and the build and search times.
#   bash scripts/run.sh [root (default /usr)] [query ...]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build
exec node tools/search_tree.js build/norvex.darwin-x64.node "$@"
