#!/usr/bin/env bash
# Builds the two Debian packages into build/packages/:
#   tarnwell_VERSION_ARCH.deb      the door (stripped), its screens under
#                                  /usr/share/tarnwell, the man page, the guide
#   tarnwell-dev_VERSION_ARCH.deb  the kit: headers, static libraries, the
#                                  CMake package and the pkg-config files
# Built from a Release build of its own (build/package, prefix /usr, Debian's
# hardening flags), then checked with lintian when it is installed.
#   scripts/package.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/package
out=$root/build/packages

"$root/scripts/setup.sh" --package

fail() {
  echo "package: $*" >&2
  exit 1
}

# Debian's flags for a package build (hardening on); no debugging sections,
# since the package ships none.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
export DEB_CXXFLAGS_MAINT_STRIP=-g
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
# The build's own output (the tests are built too) goes to a log, shown on failure.
cmake --build "$build" >"$build/package-build.log" 2>&1 || {
  tail -n 40 "$build/package-build.log" >&2
  fail "the build failed; $build/package-build.log has all of it"
}

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $build/CMakeCache.txt"
arch=$(dpkg --print-architecture)

stage=$(mktemp -d "${TMPDIR:-/tmp}/tarnwell-package.XXXXXX")
trap 'rm -rf "$stage"' EXIT
DESTDIR=$stage/all cmake --install "$build" >/dev/null

# Stripped as Debian strips: the door of its symbols and notes; the kit's
# archives of debugging sections and of the optimiser's intermediate code,
# which only the very compiler that wrote it reads (the machine code beside
# it is what other compilers link).
strip --remove-section=.comment --remove-section=.note --strip-unneeded "$stage/all/usr/bin/tarnwell"
find "$stage/all/usr/lib" -name '*.a' -exec strip --strip-debug --remove-section=.comment \
  --remove-section=.note --remove-section='.gnu.lto_*' --remove-section='.gnu.debuglto_*' \
  -N __gnu_lto_v1 -N __gnu_lto_slim --enable-deterministic-archives {} +

# Every installed file goes to exactly one package, by where it lies: the
# sysop's package gets the program and what it reads or shows, the author's
# the kit. A file of neither kind stops the build, so nothing is left out.
claim() { # package, paths under the staged root
  local pkg=$1 p
  shift
  for p in "$@"; do
    [ -e "$stage/all/$p" ] || continue
    mkdir -p "$stage/$pkg/$(dirname "$p")"
    mv "$stage/all/$p" "$stage/$pkg/$p"
  done
}
claim tarnwell usr/bin usr/share/man usr/share/tarnwell usr/share/doc/tarnwell
claim tarnwell-dev usr/include usr/lib
left=$(find "$stage/all" -mindepth 1 \( -type f -o -type l \) -printf '%P\n')
[ -z "$left" ] || fail "installed files no package holds: $left"

# Debian's manual pages are compressed; the doc folder has the copyright
# and changelog files every package carries.
find "$stage/tarnwell/usr/share/man" -type f -name '*.[0-9]' -exec gzip -9n {} +
when=$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)
date_rfc2822=$(date -R -u -d "@$when")
year=$(date -u -d "@$when" +%Y)
for pkg in tarnwell tarnwell-dev; do
  doc=$stage/$pkg/usr/share/doc/$pkg
  mkdir -p "$doc"
  cat >"$doc/copyright" <<EOF
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: tarnwell
Upstream-Contact: Tarnwell developers <developers@tarnwell.example>

Files: *
Copyright: $year Tarnwell developers
License: proprietary
 No licence to copy, change or pass on Tarnwell has been given yet: ask the
 Tarnwell developers.
EOF
  printf '%s (%s) unstable; urgency=medium\n\n  * Built from the Tarnwell source tree.\n\n -- %s  %s\n' \
    "$pkg" "$version" "Tarnwell developers <developers@tarnwell.example>" "$date_rfc2822" |
    gzip -9n >"$doc/changelog.gz"
done

# What the door links at run time, as dpkg-shlibdeps finds it; the -dev
# package's archives link the terminal library and telnet into each door.
shlib_dir=$stage/shlibdeps
mkdir -p "$shlib_dir/debian"
printf 'Source: tarnwell\n\nPackage: tarnwell\nArchitecture: any\n' >"$shlib_dir/debian/control"
door_depends=$(cd "$shlib_dir" && dpkg-shlibdeps -O -e"$stage/tarnwell/usr/bin/tarnwell" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
[ -n "$door_depends" ] || fail "dpkg-shlibdeps found nothing the door needs"

control() { # package, depends, then the rest of the fields
  local pkg=$1 depends=$2
  shift 2
  mkdir -p "$stage/$pkg/DEBIAN"
  {
    echo "Package: $pkg"
    echo "Version: $version"
    echo "Architecture: $arch"
    echo "Maintainer: Tarnwell developers <developers@tarnwell.example>"
    echo "Installed-Size: $(du -sk --exclude=DEBIAN "$stage/$pkg" | cut -f1)"
    echo "Depends: $depends"
    printf '%s\n' "$@"
  } >"$stage/$pkg/DEBIAN/control"
  (cd "$stage/$pkg" && find usr -type f | LC_ALL=C sort | xargs md5sum) >"$stage/$pkg/DEBIAN/md5sums"
}
control tarnwell "$door_depends" \
  "Section: net" "Priority: optional" \
  "Description: BBS door: a closed-door screen, on a complete door runtime" \
  " A board starts the door for a caller: it reads the board's drop file" \
  " (PCBOARD.SYS, DOOR32.SYS, DORINFOn.DEF, CALLINFO.BBS, DOOR.SYS), drives the" \
  " caller's line (a serial port, a socket, telnet, standard input and output)," \
  " mirrors everything on the sysop's local screen with a status line, keeps" \
  " the caller's time, and writes PCBOARD.SYS back at the end." \
  " ." \
  " The screens it shows are in /usr/share/tarnwell; each node's folder holds" \
  " them or links to them."
control tarnwell-dev "libncurses-dev, libtelnet-dev, pkgconf | pkg-config" \
  "Recommends: tarnwell (= $version), cmake, g++" \
  "Section: libdevel" "Priority: optional" \
  "Description: BBS door runtime: the kit for writing doors" \
  " Headers, static libraries, a CMake package (find_package(Tarnwell)) and" \
  " pkg-config files for doors built on the Tarnwell runtime: the door" \
  " defines door_main and the kit supplies main() on the real host, or runs" \
  " the door on a virtual PC for its tests." \
  " ." \
  " The guide to writing a door and its examples are in the tarnwell package."

mkdir -p "$out"
rm -f "$out"/tarnwell_*.deb "$out"/tarnwell-dev_*.deb
for pkg in tarnwell tarnwell-dev; do
  find "$stage/$pkg" -type d -exec chmod 0755 {} +
  find "$stage/$pkg" -type f -exec chmod go-w {} +
  dpkg-deb --root-owner-group -Zxz --build "$stage/$pkg" "$out/${pkg}_${version}_${arch}.deb" >/dev/null
  echo "package: $out/${pkg}_${version}_${arch}.deb"
done

if command -v lintian >/dev/null; then
  lintian --tag-display-limit 0 "$out/tarnwell_${version}_${arch}.deb" \
    "$out/tarnwell-dev_${version}_${arch}.deb" || fail "lintian found errors"
else
  echo "package: lintian is not installed; the packages were not checked"
fi
