#!/usr/bin/env python3
"""The door next to DOSBox running DOS programs of our own doing the same work.

Two small DOS programs (bench/dos/*.asm, assembled with nasm):
  idle.com  polls the keyboard and the BIOS tick count, as a door waiting for
            its caller does, for ten seconds;
  send.com  sends to COM1 at 115200 bps through a polling loop (LSR before
            every byte) for ten seconds, COM1 being a loopback TCP caller
            (DOSBox's nullmodem).
They run under DOSBox headless (SDL_VIDEODRIVER=dummy), each figure the median
of a few runs; the door's figures come from door_bench (the same loopback
caller). CPU is the process's own (user + system, from /proc), so the other
work on the machine changes it little.

Usage: bench/dosbox_side_by_side.py [--runs N] [--build DIR]
Needs dosbox and nasm (Debian: apt-get install dosbox nasm); without them it
says so and skips.
"""

import argparse
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/schedstat") as f:
            return int(f.read().split()[0]) / 1e9
    except OSError:
        return None


def run_dosbox(program, workdir, listener=None, window=(2.0, 9.0)):
    """Runs one program; returns (cpu share %, exec-to-first-byte ms, peak RSS MB)."""
    conf = os.path.join(workdir, "dosbox.conf")
    with open(conf, "w") as f:
        f.write("[sdl]\noutput=surface\n[mixer]\nnosound=true\n[speaker]\npcspeaker=false\n")
        f.write("[serial]\n")
        if listener:
            port = listener.getsockname()[1]
            f.write(f"serial1=nullmodem server:127.0.0.1 port:{port} transparent:1\n")
        else:
            f.write("serial1=disabled\n")
    env = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy")
    args = ["dosbox", "-conf", conf, "-c", f"mount c {workdir}", "-c", "c:",
            "-c", program, "-c", "exit"]
    start = time.monotonic()
    proc = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    conn = None
    first_byte = None
    received = 0
    c0 = t0 = None
    share = None
    try:
        if listener:
            listener.settimeout(20)
            conn, _ = listener.accept()
            conn.settimeout(0.05)
        while proc.poll() is None:
            now = time.monotonic() - start
            if conn:
                try:
                    data = conn.recv(65536)
                    if data:
                        if first_byte is None:
                            first_byte = time.monotonic() - start
                        received += len(data)
                except socket.timeout:
                    pass
            else:
                time.sleep(0.05)
            # The program's steady state: after DOSBox has started it.
            if c0 is None and now >= window[0]:
                c0, t0 = cpu_seconds(proc.pid), time.monotonic()
            if c0 is not None and share is None and now >= window[1]:
                c1 = cpu_seconds(proc.pid)
                if c1 is not None:
                    share = 100.0 * (c1 - c0) / (time.monotonic() - t0)
            if now > 40:
                proc.kill()
    finally:
        proc.wait()
        if conn:
            conn.close()
    rss_mb = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024.0
    return share, (first_byte * 1000.0 if first_byte is not None else None), rss_mb, received


def door_figures(build, runs):
    bench = os.path.join(build, "door_bench")
    out = subprocess.run([bench, "--raw", "--runs", str(runs), "display", "paced", "idle"],
                         capture_output=True, text=True, check=True).stdout
    figures = {}
    for line in out.splitlines():
        name, value = line.split()
        figures[name] = float(value)
    return figures


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build", "default"))
    a = parser.parse_args()
    missing = [t for t in ("dosbox", "nasm") if shutil.which(t) is None]
    if missing:
        print(f"dosbox side by side: skipped, {' and '.join(missing)} not installed "
              "(Debian: apt-get install dosbox nasm)")
        return 0
    with tempfile.TemporaryDirectory(prefix="tarnwell-dosbox-") as work:
        for name in ("idle", "send"):
            subprocess.run(["nasm", "-f", "bin", "-o", os.path.join(work, f"{name.upper()}.COM"),
                            os.path.join(HERE, "dos", f"{name}.asm")], check=True)
        idle, send, first, rss = [], [], [], []
        for _ in range(a.runs):
            share, _, r, _ = run_dosbox("IDLE.COM", work)
            idle.append(share)
            rss.append(r)
            listener = socket.socket()
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            share, fb, r, received = run_dosbox("SEND.COM", work, listener)
            listener.close()
            send.append(share)
            first.append(fb)
            rss.append(r)
            if received == 0:
                print("dosbox side by side: the send reached no caller", file=sys.stderr)
        door = door_figures(a.build, a.runs)
    rows = [
        ("idle wait, CPU %", door.get("idle_cpu_pct"), median(idle)),
        ("sending at 115200 bps, CPU %", door.get("paced_cpu_pct"), median(send)),
        ("exec to first byte, ms", door.get("exec_ms"), median(first)),
        ("peak RSS, MB", door.get("rss_mb"), max(rss) if rss else None),
    ]
    print(f"door next to DOSBox (medians of {a.runs} runs; CPU as the process's own time)")
    print(f"{'':34} {'door':>10} {'DOSBox':>10} {'door/DOSBox':>12}")
    for name, d, b in rows:
        ratio = f"{d / b:12.3f}" if d is not None and b else f"{'-':>12}"
        ds = f"{d:10.3f}" if d is not None else f"{'-':>10}"
        bs = f"{b:10.3f}" if b is not None else f"{'-':>10}"
        print(f"{name:34} {ds} {bs} {ratio}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
