#!/usr/bin/env bash
# How long `tarnwell nodes` takes with N doors running (default 50): N
# closed doors, each with a loopback caller, serving in a directory of their
# own; the listing is timed a few times while they run, and once more after
# they have ended, when it must list none.
#
# Usage: bench/nodes_bench.sh [--door PATH] [--doors N] [--runs N]
set -euo pipefail
cd "$(dirname "$0")/.."

door=$PWD/build/default/tarnwell
doors=50
runs=5
while [ $# -gt 0 ]; do
  case "$1" in
    --door) door=$(realpath "$2"); shift 2 ;;
    --doors) doors=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) echo "usage: $0 [--door PATH] [--doors N] [--runs N]" >&2; exit 2 ;;
  esac
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwell-nodes.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -m 700 "$work/sockets"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

ports=()
for i in $(seq 1 "$doors"); do
  mkdir -p "$work/n$i"
  cp examples/DOOR.QRT examples/DOORG.QRT "$work/n$i/"
  # The sample drop file of a caller on COM1, with the node's number at byte 111.
  python3 - "$work/n$i/PCBOARD.SYS" "$i" <<'PY'
import sys
b = bytearray(open("examples/remote/PCBOARD.SYS", "rb").read())
b[111] = int(sys.argv[2]) % 256
open(sys.argv[1], "wb").write(bytes(b))
PY
  port=$(free_port)
  ports+=("$port")
  (cd "$work/n$i" && TARNWELL_CONSOLE=none TARNWELL_ATTACH="$work/sockets" \
    TARNWELL_COM1="listen:127.0.0.1:$port" exec "$door" PCBOARD.SYS >/dev/null 2>&1) &
  pids+=("$!")
done
# Each caller stays on for the closed door's 12 seconds.
for port in "${ports[@]}"; do
  python3 - "$port" <<'PY' &
import socket, sys, time
for _ in range(200):
    try:
        s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
        break
    except OSError:
        time.sleep(0.02)
s.settimeout(0.2)
end = time.time() + 14
while time.time() < end:
    try:
        if not s.recv(65536):
            break
    except socket.timeout:
        pass
PY
  pids+=("$!")
done

for _ in $(seq 1 100); do
  [ "$(ls "$work/sockets" | wc -l)" -ge "$doors" ] && break
  sleep 0.05
done
for r in $(seq 1 "$runs"); do
  start=$(date +%s%N)
  listed=$(TARNWELL_ATTACH="$work/sockets" "$door" nodes | tail -n +2 | wc -l)
  end=$(date +%s%N)
  echo "nodes, run $r: $(((end - start) / 1000000)) ms, $listed doors listed"
done
for p in "${pids[@]::$doors}"; do wait "$p" || true; done
left=$(TARNWELL_ATTACH="$work/sockets" "$door" nodes)
echo "after the doors ended: $left"
echo "sockets left: $(ls "$work/sockets" | wc -l)"
