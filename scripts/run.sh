#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs the search benchmark over a synthetic tree.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build
exec build/bench/search_bench "$@"
