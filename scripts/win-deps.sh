#!/usr/bin/env bash
# Stages the libraries of the Windows build and prints the staging prefix. oneTBB, zstd and CRoaring are
# built static with mingw-w64 from Debian's source packages of the versions the Linux build links;
# GoogleTest from the machine's /usr/src/googletest; nlohmann-json, CLI11 and the Node-API headers of the
# machine's Node.js are copied as headers (never the whole of /usr/include). The prefix lies outside the clone (default /var/cache/norvex-win-deps, or
# $NORVEX_WIN_DEPS_ROOT), named for those versions, the compiler and this script, so a kept machine builds
# it once and reuses it until one of them changes. The machine's apt set-up is never touched: the source
# lists, their cache and the downloads live under build-win/.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

# Everything that shapes the staged libraries, by source package.
versions=$(dpkg-query -W -f='${source:Package}=${source:Version}\n' \
  libtbb-dev libzstd-dev libroaring-dev googletest nlohmann-json3-dev libcli11-dev; node --version)
compiler=$(x86_64-w64-mingw32-g++-posix --version | head -n 1)
key=$(printf '%s\n%s\n' "$versions" "$compiler" | cat - "$0" | sha256sum | cut -c1-16)
root=${NORVEX_WIN_DEPS_ROOT:-/var/cache/norvex-win-deps}
prefix=$root/win-deps-$key
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

mkdir -p "$root"
exec 9>"$root/win-deps.lock"
flock 9
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

work=$repo/build-win/deps
apt_dir=$work/apt
rm -rf "$work" "$prefix"
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$work/src"
: >"$apt_dir/sources.list"
# Source twins of the machine's binary package sources.
for f in /etc/apt/sources.list.d/*.sources; do
  [ -e "$f" ] && sed 's/^Types:.*/Types: deb-src/' "$f" >"$apt_dir/sources.list.d/$(basename "$f")"
done
if [ -f /etc/apt/sources.list ]; then
  sed -n 's/^deb /deb-src /p' /etc/apt/sources.list >"$apt_dir/sources.list.d/machine.list"
fi
apt_options=(-q -o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
             -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache")
apt-get "${apt_options[@]}" update >&2

# Unpacks a source package into $work/src/<package>: with Debian's patches when every file of one of its
# versions with the same upstream version could be fetched (a mirror may lack the newest revision's files),
# else the upstream tarball alone.
unpack_source() {
  local package=$1 version=$2
  local upstream=${version#*:}
  upstream=${upstream%-*}
  local candidates
  candidates=$(printf '%s\n' "$version"; apt-cache "${apt_options[@]}" showsrc "$package" |
    sed -n 's/^Version: //p' | grep -F -- "$upstream-" | grep -vxF -- "$version" || true)
  (
    cd "$work/src"
    for candidate in $candidates; do
      apt-get "${apt_options[@]}" source --download-only "$package=$candidate" >&2 2>&1 || true
      local dsc=${package}_${candidate#*:}.dsc
      if [ -f "$dsc" ] && dpkg-source --no-check -x "$dsc" "$package" >&2 2>&1; then
        exit 0
      fi
      rm -rf "$package"
    done
    local orig
    orig=$(ls "${package}_${upstream}".orig.tar.* 2>/dev/null | grep -v '\.asc$' | head -n 1)
    [ -n "$orig" ] || { echo "no source of $package $version could be fetched" >&2; exit 1; }
    mkdir "$package"
    tar -xf "$orig" -C "$package" --strip-components=1
  )
}

jobs=${NORVEX_JOBS:-$(nproc)}
cmake_build() {
  local source=$1
  shift
  local build=$work/build/$(basename "$source")
  cmake -S "$source" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@" >&2
  cmake --build "$build" -j "$jobs" >&2
  cmake --install "$build" >&2
}

source_version() { dpkg-query -W -f='${source:Version}' "$1"; }

unpack_source onetbb "$(source_version libtbb-dev)"
cmake_build "$work/src/onetbb" -DTBB_TEST=OFF -DTBB_EXAMPLES=OFF -DTBB_STRICT=OFF
unpack_source libzstd "$(source_version libzstd-dev)"
cmake_build "$work/src/libzstd/build/cmake" -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_SHARED=OFF \
  -DZSTD_BUILD_STATIC=ON -DZSTD_BUILD_TESTS=OFF
unpack_source croaring "$(source_version libroaring-dev)"
cmake_build "$work/src/croaring" -DROARING_BUILD_STATIC=ON -DENABLE_ROARING_TESTS=OFF
cmake_build /usr/src/googletest -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON

mkdir -p "$prefix/include/node" "$prefix/share/cmake"
cp -r /usr/include/nlohmann /usr/include/CLI "$prefix/include/"
cp /usr/include/node/js_native_api.h /usr/include/node/js_native_api_types.h /usr/include/node/node_api.h \
  /usr/include/node/node_api_types.h "$prefix/include/node/"
cp -r /usr/share/cmake/nlohmann_json /usr/share/cmake/CLI11 "$prefix/share/cmake/"

touch "$prefix/.complete"
echo "$prefix"
