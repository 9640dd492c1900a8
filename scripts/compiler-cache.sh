# Sourced by the build scripts: compiles through ccache, whose cache lies outside the clone
# (/var/cache/norvex/ccache, or under NORVEX_CACHE_DIR) so that a fresh clone on a kept machine rebuilds only
# what changed. Paths are made relative to the clone, so clones at other places share the cache.
# Sets compiler_cache_options, the CMake arguments that put ccache in front of the compilers.
compiler_cache_options=()
if command -v ccache >/dev/null; then
  export CCACHE_DIR=${CCACHE_DIR:-${NORVEX_CACHE_DIR:-/var/cache/norvex}/ccache}
  export CCACHE_BASEDIR=$PWD
  export CCACHE_NOHASHDIR=true
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
  mkdir -p "$CCACHE_DIR"
  compiler_cache_options=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
