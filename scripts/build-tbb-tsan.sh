#!/usr/bin/env bash
# Builds oneTBB with ThreadSanitizer from Debian's source package of the very version the build links
# (libtbb-dev), and prints the CMake package directory to hand to TBB_DIR. Debian's own libtbb is not
# instrumented, so ThreadSanitizer would report its internal synchronisation as races in our code.
# The result is kept outside the clone, in /var/cache/norvex/tbb-tsan-<version> (NORVEX_CACHE_DIR moves
# it), and is built again only when the version changes. apt runs with lists, cache and source entries
# of its own under a temporary directory: the machine's apt set-up is read, never changed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh dpkg-dev

source_package=$(dpkg-query -W -f='${source:Package}' libtbb-dev)
source_version=$(dpkg-query -W -f='${source:Version}' libtbb-dev)
cache_root=${NORVEX_CACHE_DIR:-/var/cache/norvex}
prefix="$cache_root/tbb-tsan-$source_version"
package_dir="$prefix/lib/cmake/TBB"

mkdir -p "$cache_root"
# Several worktrees on one machine may ask at once: one builds, the others wait and reuse it.
exec 9>"$cache_root/tbb-tsan.lock"
flock 9
if [ -f "$prefix/.complete" ]; then
  echo "$package_dir"
  exit 0
fi

work=$(mktemp -d "$cache_root/tbb-tsan-build.XXXXXX")
trap 'rm -rf "$work"' EXIT
# apt downloads as its unprivileged user where there is one, and that user must be able to write there.
chmod 755 "$work"
mkdir "$work/source"
if id _apt >/dev/null 2>&1; then
  chown _apt "$work/source"
fi

# Source entries for the machine's own mirrors and suites: every enabled binary entry turned into a
# source entry, in both the one-line and the deb822 form.
mkdir -p "$work/apt/sources.list.d" "$work/apt/lists/partial" "$work/apt/cache/archives/partial"
: >"$work/apt/sources.list"
if [ -f /etc/apt/sources.list ]; then
  sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list >"$work/apt/sources.list"
fi
for part in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -f "$part" ] || continue
  case "$part" in
    *.list) sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$part" ;;
    *.sources) sed 's/^Types:.*/Types: deb-src/' "$part" ;;
  esac >"$work/apt/sources.list.d/$(basename "$part")"
done

# The machine's hooks after an update (refreshing caches of its own lists) are not for this private one.
cat >"$work/apt/apt.conf" <<'CONF'
#clear APT::Update::Pre-Invoke;
#clear APT::Update::Post-Invoke;
#clear APT::Update::Post-Invoke-Success;
CONF
apt_options=(
  -c "$work/apt/apt.conf"
  -o "Dir::Etc::SourceList=$work/apt/sources.list"
  -o "Dir::Etc::SourceParts=$work/apt/sources.list.d"
  -o "Dir::State::Lists=$work/apt/lists"
  -o "Dir::Cache=$work/apt/cache"
  -o "Dir::Cache::pkgcache="
  -o "Dir::Cache::srcpkgcache="
)
# A mirror that carries no sources (a vendor's binary-only repository) fails its part of the update;
# the fetch below then says whether the one source package needed was found.
apt-get "${apt_options[@]}" -q update >&2 || echo "some source indexes could not be fetched" >&2
(cd "$work/source" && apt-get "${apt_options[@]}" -q source "$source_package=$source_version" >&2)

source_dir=$(find "$work/source" -mindepth 1 -maxdepth 1 -type d -name "$source_package-*")
CC=clang-14 CXX=clang++-14 cmake -S "$source_dir" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DTBB_SANITIZE=thread -DTBB_TEST=OFF \
  -DTBB_EXAMPLES=OFF -DTBB_STRICT=OFF -DTBBMALLOC_BUILD=OFF >&2
rm -rf "$prefix"
cmake --build "$work/build" -j "$(nproc)" >&2
cmake --install "$work/build" >&2
touch "$prefix/.complete"

# Only the version the build links is worth keeping.
for old in "$cache_root"/tbb-tsan-*; do
  if [ -d "$old" ] && [ "$old" != "$prefix" ] && [ "$old" != "$work" ]; then
    rm -rf "$old"
  fi
done
echo "$package_dir"
