#!/usr/bin/env bash
# Installs a build into an empty prefix and uses it as a door author would:
# the hello door built out of tree with CMake and with pkg-config, each run
# for a TCP caller who answers its question, and the wall door configured
# against the prefix, built and tested on its own.
#   scripts/check-install.sh [BUILD_DIR]     (default build/default)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/default}" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwell-install.XXXXXX")
door_pid=
cleanup() {
  if [ -n "$door_pid" ]; then kill "$door_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "check-install: $*" >&2
  exit 1
}

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/tarnwell share/man/man1/tarnwell.1 include/tarnwell/door.h include/tarnwell/testkit.h \
  lib/cmake/Tarnwell/TarnwellConfig.cmake lib/cmake/Tarnwell/TarnwellConfigVersion.cmake \
  lib/pkgconfig/tarnwell.pc share/tarnwell/DOOR.QRT share/tarnwell/DOORG.QRT; do
  [ -e "$prefix/$f" ] || fail "$f was not installed"
done
for f in DOOR.QRT DOORG.QRT; do
  cmp -s "$root/examples/$f" "$prefix/share/tarnwell/$f" || fail "the installed $f is not the shipped one"
done
man -l "$prefix/share/man/man1/tarnwell.1" >/dev/null 2>&1 </dev/null || fail "the man page does not render"
# The test kit's package file, the guide and the examples it works through.
examples=share/doc/tarnwell/examples
for f in lib/pkgconfig/tarnwell-testkit.pc share/doc/tarnwell/writing-a-door.md \
  $examples/hello/hello.cpp $examples/hello/CMakeLists.txt $examples/hello/hello_test.cpp \
  $examples/wall/wall.cpp \
  $examples/wall/CMakeLists.txt $examples/wall/tests/wall_test.cpp $examples/PCBOARD.SYS \
  $examples/older/PCBOARD.SYS $examples/remote/PCBOARD.SYS $examples/DOOR32.SYS \
  $examples/DORINFO1.DEF $examples/CALLINFO.BBS $examples/DOOR.SYS $examples/DOOR31.SYS; do
  [ -e "$prefix/$f" ] || fail "$f was not installed"
done
# Every path the guide names in the installed kit is there.
grep -oE '\$HOME/tarnwell/[A-Za-z0-9_./-]+' "$prefix/share/doc/tarnwell/writing-a-door.md" |
  sed 's|^\$HOME/tarnwell/||; s|[.]$||' | sort -u | while read -r path; do
  [ -e "$prefix/$path" ] || fail "the guide names \$HOME/tarnwell/$path; the kit has no such file"
done
# The kit is found by its include directory alone and names no folder of the
# machine that built it.
if grep -rn '#include "' "$prefix/include"; then fail "an installed header names another by a folder of the tree"; fi
for pc in tarnwell tarnwell-testkit; do
  if grep -E -- '-L/|-I/' "$prefix/lib/pkgconfig/$pc.pc"; then fail "$pc.pc names a folder of this machine"; fi
done
if grep -q '"\${_IMPORT_PREFIX}/include/' "$prefix/lib/cmake/Tarnwell/TarnwellTargets.cmake"; then
  fail "a target of the CMake package puts a folder inside include/ on the include path"
fi

# `tarnwell --help` and the man page say the same: every setting, endpoint,
# option, drop file and exit code of the one is in the other.
help=$("$prefix/bin/tarnwell" --help) || fail "tarnwell --help failed"
page=$(MANWIDTH=200 man -l "$prefix/share/man/man1/tarnwell.1" 2>/dev/null </dev/null | col -b)
{
  grep -oE 'TARNWELL_[A-Z0-9_]+|COMSPEC|--help|--version|[A-Z0-9n]+[.](SYS|DEF|BBS)' <<<"$help"
  grep -oE '^ {8}[^ ]+ {2,}' <<<"$help" | tr -d ' '
} | sort -u | while read -r word; do
  grep -qF -- "$word" <<<"$page" || fail "tarnwell --help names $word; the man page does not"
done
grep -oE '^  [0-9]+  ' <<<"$help" | tr -d ' ' | while read -r code; do
  grep -qE "^ +$code( |$)" <<<"$page" || fail "exit code $code is not in the man page"
done
{
  grep -oE 'TARNWELL_[A-Z0-9_]+' <<<"$page"
  grep -oE '\b(charset|uart|bps)=[A-Za-z0-9|]+' <<<"$page"
} | sort -u | while read -r word; do
  grep -qF -- "$word" <<<"$help" || fail "the man page names $word; tarnwell --help does not"
done

# The hello door, out of tree, both ways.
mkdir -p "$work/hello"
cp "$root/examples/hello/hello.cpp" "$root/examples/hello/CMakeLists.txt" "$work/hello/"
cmake -S "$work/hello" -B "$work/hello/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null ||
  fail "the hello door does not configure with find_package(Tarnwell)"
cmake --build "$work/hello/build" >/dev/null || fail "the hello door does not build with CMake"
# The version file: a later major version is not this one.
mkdir -p "$work/later"
printf 'cmake_minimum_required(VERSION 3.22)\nproject(later CXX)\nfind_package(Tarnwell 2.0 REQUIRED)\n' \
  >"$work/later/CMakeLists.txt"
if cmake -S "$work/later" -B "$work/later/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null 2>&1; then
  fail "find_package(Tarnwell 2.0) accepted version 1"
fi
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
# shellcheck disable=SC2046
c++ -std=c++20 -o "$work/hello/hello-pkgconfig" "$work/hello/hello.cpp" \
  $(pkg-config --cflags --libs tarnwell) || fail "the hello door does not build with pkg-config"
# The guide's test of it, from the installed example, with pkg-config.
# shellcheck disable=SC2046
c++ -std=c++20 -o "$work/hello/hello-tests" "$prefix/$examples/hello/hello_test.cpp" "$work/hello/hello.cpp" \
  $(pkg-config --cflags --libs tarnwell-testkit) -lgtest -lgtest_main -pthread ||
  fail "the hello door's test does not build with pkg-config tarnwell-testkit"
"$work/hello/hello-tests" >"$work/hello/tests.log" 2>&1 || fail "the hello door's test fails: $(tail -5 "$work/hello/tests.log")"

# A free loopback port: one nobody answers on now.
free_port() {
  local p
  for _ in $(seq 1 50); do
    p=$((20000 + RANDOM % 20000))
    if ! (exec 9<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return
    fi
  done
  fail "no free loopback port"
}

# Runs door $1 for a caller on COM1 who waits for "Say a word", answers,
# and reads to the end. Prints what the caller was sent.
call_door() {
  local door=$1 port got="" c
  port=$(free_port)
  mkdir -p "$work/node"
  cp "$root/examples/remote/PCBOARD.SYS" "$work/node/PCBOARD.SYS"
  (cd "$work/node" && TARNWELL_COM1="listen:127.0.0.1:$port" TARNWELL_CONSOLE=none \
    exec "$door" PCBOARD.SYS </dev/null >"$work/node/door.log" 2>&1) &
  door_pid=$!
  for _ in $(seq 1 100); do
    if exec 3<>"/dev/tcp/127.0.0.1/$port"; then break; fi 2>/dev/null
    sleep 0.05
  done 2>/dev/null
  [ -e /dev/fd/3 ] || fail "$door never listened"
  while [[ $got != *"Say a word: "* ]]; do
    IFS= read -r -N 1 -t 10 -u 3 c || fail "$door did not ask (got: $got)"
    got+=$c
  done
  printf 'marmot\r' >&3
  while IFS= read -r -N 1 -t 10 -u 3 c; do got+=$c; done
  exec 3<&-
  wait "$door_pid" || fail "$door ended with $? ($(cat "$work/node/door.log"))"
  door_pid=
  printf '%s' "$got"
}

for door in "$work/hello/build/hello" "$work/hello/hello-pkgconfig"; do
  out=$(call_door "$door")
  [[ $out == *"You said: marmot"* ]] || fail "$door did not say the word back: $out"
done
echo "check-install: hello door built with CMake and pkg-config, talked to a TCP caller"

# The wall, as the kit installs it, built against the prefix alone: with CMake
# and its tests under CTest (a caller who answers what they are asked, both
# screens looked at mid-session, DEL rubbing out, two nodes on one wall), and
# with pkg-config, door and tests.
cp -r "$prefix/$examples/wall" "$work/wall-src"
cmake -S "$work/wall-src" -B "$work/wall" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null ||
  fail "the wall does not configure against the prefix"
cmake --build "$work/wall" >/dev/null || fail "the wall does not build against the prefix"
(cd "$work/wall" && ctest --output-on-failure >/dev/null) || fail "the wall's tests fail"
# shellcheck disable=SC2046
c++ -std=c++20 -o "$work/wall-pkgconfig" "$work/wall-src/wall.cpp" $(pkg-config --cflags --libs tarnwell) ||
  fail "the wall does not build with pkg-config"
# shellcheck disable=SC2046
c++ -std=c++20 -o "$work/wall-tests-pkgconfig" "$work/wall-src/tests/wall_test.cpp" \
  "$work/wall-src/wall.cpp" $(pkg-config --cflags --libs tarnwell-testkit) -lgtest -lgtest_main -pthread ||
  fail "the wall's tests do not build with pkg-config tarnwell-testkit"
"$work/wall-tests-pkgconfig" >"$work/wall-tests.log" 2>&1 ||
  fail "the wall's tests fail: $(tail -5 "$work/wall-tests.log")"
echo "check-install: the wall built out of tree with CMake and pkg-config and passed its tests"

# Two nodes at once on one wall, each a wall door of its own with a TCP
# caller: both callers reach "Your line: " before either answers, one rubs
# out with DEL as a telnet client does, and the wall keeps both lines whole.
# Each caller notes what went wrong in its node's folder.
wall_caller() {
  local node=$1 text=$2 dir=$work/node$1 port got c pid
  port=$(free_port)
  mkdir -p "$dir"
  cp "$root/examples/remote/PCBOARD.SYS" "$dir/PCBOARD.SYS"
  (cd "$dir" && TARNWELL_COM1="listen:127.0.0.1:$port" TARNWELL_CONSOLE=none \
    exec "$work/wall-pkgconfig" PCBOARD.SYS "$work/WALL.TXT" </dev/null >door.log 2>&1) &
  pid=$!
  for _ in $(seq 1 100); do
    if exec 4<>"/dev/tcp/127.0.0.1/$port"; then break; fi 2>/dev/null
    sleep 0.05
  done 2>/dev/null
  if [ ! -e /dev/fd/4 ]; then
    echo "node $node never listened" >"$dir/failed"
    kill "$pid"
    return
  fi
  seen() {
    got=""
    while [[ $got != *"$1"* ]]; do
      if ! IFS= read -r -N 1 -t 10 -u 4 c; then
        echo "node $node was not asked \"$1\" (got: $got)" >"$dir/failed"
        return 1
      fi
      got+=$c
    done
  }
  if seen "Add a line to the wall? " && printf 'Y\r' >&4 && seen "Your line: "; then
    touch "$dir/ready"
    for _ in $(seq 1 250); do
      [ -e "$work/node1/ready" ] && [ -e "$work/node2/ready" ] && break
      sleep 0.02
    done
    printf '%b\r' "$text" >&4
    seen "Add a line to the wall? " && printf '\r' >&4
  fi
  while IFS= read -r -N 1 -t 10 -u 4 c; do :; done
  exec 4<&-
  wait "$pid" || echo "node $node's door ended with $?" >>"$dir/failed"
}
wall_caller 1 'helo\x7flo from node one' &
first=$!
wall_caller 2 'hello from node two' &
second=$!
wait "$first" "$second"
for n in 1 2; do
  if [ -e "$work/node$n/failed" ]; then fail "$(cat "$work/node$n/failed")"; fi
done
[ "$(wc -l <"$work/WALL.TXT")" -eq 2 ] &&
  grep -qx $': hello from node one\r' <(sed 's/^[^:]*//' "$work/WALL.TXT") &&
  grep -qx $': hello from node two\r' <(sed 's/^[^:]*//' "$work/WALL.TXT") ||
  fail "the wall two nodes wrote at once is not their two lines: $(cat -A "$work/WALL.TXT")"
echo "check-install: two wall doors at once kept both callers' lines whole"
