#!/usr/bin/env bash
# Installs the two packages of scripts/package.sh into a fresh Debian root
# (debootstrap, from the mirror apt is set up with) and uses them there as a
# sysop and a door author would: `tarnwell --version`, `man tarnwell`, the
# closed door in a node folder that links the installed screens, and the
# hello door built against tarnwell-dev with CMake and with pkg-config.
# Needs root (debootstrap, chroot) and the Debian mirror, and takes a few
# minutes, so it is run by hand rather than by the tests:
#   scripts/check-package.sh        (builds the packages first when there are none)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
packages=$root/build/packages

fail() {
  echo "check-package: $*" >&2
  exit 1
}
say() { echo "check-package: $*"; }

[ "$(id -u)" -eq 0 ] || fail "needs root, for debootstrap and chroot"
command -v debootstrap >/dev/null || fail "needs debootstrap (apt-get install debootstrap)"
if ! compgen -G "$packages/tarnwell_*.deb" >/dev/null || ! compgen -G "$packages/tarnwell-dev_*.deb" >/dev/null; then
  "$root/scripts/package.sh"
fi
door_deb=$(ls "$packages"/tarnwell_*.deb | head -n 1)
dev_deb=$(ls "$packages"/tarnwell-dev_*.deb | head -n 1)

# The release and mirror this machine's apt uses.
. /etc/os-release
suite=${VERSION_CODENAME:?no VERSION_CODENAME in /etc/os-release}
mirror=$(awk '/^URIs:/ { print $2; exit }' /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
[ -n "$mirror" ] || mirror=$(awk '$1 == "deb" { print $2; exit }' /etc/apt/sources.list 2>/dev/null || true)
[ -n "$mirror" ] || fail "no Debian mirror in apt's sources"

work=$(mktemp -d /var/tmp/tarnwell-check-package.XXXXXX)
target=$work/root
cleanup() {
  if mountpoint -q "$target/proc" 2>/dev/null; then umount "$target/proc"; fi
  rm -rf "$work"
}
trap cleanup EXIT

say "debootstrap $suite (minbase) into $target"
debootstrap --variant=minbase "$suite" "$target" "$mirror" >"$work/debootstrap.log" 2>&1 ||
  { tail -n 20 "$work/debootstrap.log" >&2; fail "debootstrap failed"; }
mount -t proc proc "$target/proc"
# A command in the fresh root, with a clean environment.
in_root() {
  chroot "$target" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}
cp "$door_deb" "$dev_deb" "$target/tmp/"
in_root apt-get update -qq >/dev/null

say "apt-get install ./$(basename "$door_deb")"
in_root sh -c "cd /tmp && apt-get install -y -qq ./$(basename "$door_deb")" >"$work/apt-door.log" 2>&1 ||
  { tail -n 20 "$work/apt-door.log" >&2; fail "the door's package does not install"; }

version=$(in_root tarnwell --version) || fail "tarnwell --version failed"
say "tarnwell --version: $version"
[[ $version == TARNWELL* ]] || fail "tarnwell --version printed: $version"

in_root apt-get install -y -qq man-db >/dev/null 2>&1 || fail "man-db does not install"
page=$(in_root sh -c 'MANWIDTH=80 man tarnwell 2>&1' | col -b) || fail "man tarnwell failed"
grep -q 'closed-door screen' <<<"$page" || fail "man tarnwell does not show the page: $page"
say "man tarnwell: $(grep -m1 'TARNWELL(1)' <<<"$page" | tr -s ' \t' ' ')"

# A node folder as the README sets one up: the installed screens linked in,
# the board's drop file beside them; the caller on standard input and output.
node=/srv/bbs/node1
mkdir -p "$target$node"
ln -s /usr/share/tarnwell/DOOR.QRT /usr/share/tarnwell/DOORG.QRT "$target$node/"
cp "$root/examples/remote/PCBOARD.SYS" "$target$node/PCBOARD.SYS"
set +e
in_root sh -c "cd $node && sleep 13 | TARNWELL_COM1=stdio TARNWELL_CONSOLE=none tarnwell PCBOARD.SYS >caller.out 2>door.err"
code=$?
set -e
caller=$(tr -d '\r' <"$target$node/caller.out")
[ "$code" -eq 0 ] || fail "the closed door ended with $code: $(cat "$target$node/door.err")"
grep -q 'closed for the time being' <<<"$caller" || fail "the caller was not shown the screen: $caller"
grep -q 'Now UNFORTUNATELY back to the BBS\.\.' <<<"$caller" || fail "the caller was not sent back: $caller"
if grep -q 'Unable to open' <<<"$caller"; then fail "a screen was not found: $caller"; fi
say "closed door in $node: the installed screen shown, the caller sent back, exit code 0"

say "apt-get install ./$(basename "$dev_deb") cmake g++ make"
in_root sh -c "cd /tmp && apt-get install -y -qq ./$(basename "$dev_deb") cmake g++ make" \
  >"$work/apt-dev.log" 2>&1 || { tail -n 20 "$work/apt-dev.log" >&2; fail "the kit's package does not install"; }
# The hello door as the package installs it (the source tree's, for a
# package without the examples).
mkdir -p "$target/root/hello"
hello=$target/usr/share/doc/tarnwell/examples/hello
[ -e "$hello/hello.cpp" ] || hello=$root/examples/hello
cp "$hello/hello.cpp" "$hello/CMakeLists.txt" "$target/root/hello/"
in_root sh -c 'cmake -S /root/hello -B /root/hello/build && cmake --build /root/hello/build' \
  >"$work/hello-cmake.log" 2>&1 || { tail -n 20 "$work/hello-cmake.log" >&2; fail "hello does not build with CMake"; }
in_root sh -c 'c++ -std=c++20 -o /root/hello/hello-pkgconfig /root/hello/hello.cpp $(pkg-config --cflags --libs tarnwell)' \
  >"$work/hello-pkgconfig.log" 2>&1 ||
  { tail -n 20 "$work/hello-pkgconfig.log" >&2; fail "hello does not build with pkg-config"; }
for door in /root/hello/build/hello /root/hello/hello-pkgconfig; do
  said=$(in_root sh -c "cd $node && (sleep 1; printf 'marmot\r'; sleep 2) |
    TARNWELL_COM1=stdio TARNWELL_CONSOLE=none $door PCBOARD.SYS" | tr -d '\r') ||
    fail "$door ended with $?"
  grep -q 'You said: marmot' <<<"$said" || fail "$door did not say the word back: $said"
done
say "hello (${hello#"$target"}) built against tarnwell-dev with CMake and with pkg-config; both said the word back"
