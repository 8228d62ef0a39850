#!/usr/bin/python3
"""vlmagent against an open-source screen server, by hand, from the top of
the tree, with the benchmarks built:

    scripts/peer-bench.py [--agent PATH] [--rounds N] [build folder, default build]

It installs nothing: the peer, x0vncserver, comes with Debian's
tigervnc-scraping-server (listed in .ci/packages). One Xvfb at 1920x1080
serves both: vlmagent, driven through its own channels by bench_peer_side
(the daemon's side: JPEG-80 with the automatic ladder), and x0vncserver at
its defaults, read by a small RFB client here (Tight, JPEG quality level 6,
an update asked for again as soon as one is in). Each round measures the
agent and then the peer, each with a connection of its own:
  still screen     the server's CPU share over 8 s, and the updates sent;
  animation        a client redrawing the whole screen as fast as it can:
                   whole screens' worth of updates a second and CPU per
                   screen, over 10 s after 8 s of warm-up (the agent's ladder
                   needs 7 s);
  moving box       a 100x100 box moved every 20 ms, 150 steps: the time from
                   a step drawn until what came in since covers every pixel
                   the step changed (median), and how many steps were covered
                   before the next one was drawn.
Figures are printed per round and as ratios agent/peer of the medians over
the rounds. --agent runs another vlmagent (an older build, say).
"""

import argparse
import os
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WIDTH, HEIGHT, BOX = 1920, 1080, 100
RFB_PORT = 5977
STILL_S, WARM_S, ANIM_S, BOX_STEPS = 8.0, 8.0, 10.0, 150


def cpu_seconds(pid):
    """The process's CPU time, all threads: to the nanosecond from the
    scheduler where it tells (a still screen costs a few clock ticks in 8 s,
    below what /proc/PID/stat can show), else in clock ticks."""
    try:
        total = 0
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        return total / 1e9
    except (OSError, ValueError, IndexError):
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def start_xvfb():
    r, w = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-noreset", "-nolisten", "tcp", "-screen", "0",
                             f"{WIDTH}x{HEIGHT}x24"], pass_fds=(w,), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(r, 16)
        if not chunk:
            sys.exit("Xvfb did not start")
        number += chunk
    os.close(r)
    return proc, ":" + number.decode().strip()


class Rfb:
    """A viewer of the RFB protocol: Tight with JPEG quality level 6; it
    parses every rectangle to its end but decodes no pixels."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = bytearray()
        self.updates = []  # (time ns, [(x, y, w, h)])
        self.lock = threading.Lock()
        self.running = True
        self._handshake()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _recv(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise EOFError
            self.buf += chunk
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out

    def _handshake(self):
        self._recv(12)
        self.sock.sendall(b"RFB 003.008\n")
        count = self._recv(1)[0]
        types = self._recv(count)
        if 1 not in types:
            sys.exit("the peer asks for a password; run it with -SecurityTypes None")
        self.sock.sendall(b"\x01")
        if struct.unpack(">I", self._recv(4))[0] != 0:
            sys.exit("RFB security failed")
        self.sock.sendall(b"\x01")
        self.width, self.height = struct.unpack(">HH", self._recv(4))
        self._recv(16)
        self._recv(struct.unpack(">I", self._recv(4))[0])
        pixel_format = struct.pack(">BBBBHHHBBB3x", 32, 24, 0, 1, 255, 255, 255, 16, 8, 0)
        self.sock.sendall(b"\x00\x00\x00\x00" + pixel_format)
        encodings = [7, -26]  # Tight, JPEG quality level 6
        self.sock.sendall(struct.pack(">BxH", 2, len(encodings)) + b"".join(struct.pack(">i", e) for e in encodings))
        self._request(False)

    def _request(self, incremental):
        self.sock.sendall(struct.pack(">BBHHHH", 3, 1 if incremental else 0, 0, 0, self.width, self.height))

    def _compact(self):
        n = 0
        for shift in (0, 7, 14):
            b = self._recv(1)[0]
            n |= (b & 0x7F) << shift
            if not b & 0x80 or shift == 14:
                return n if shift < 14 else n | (b << 14)
        return n

    def _tight(self, w, h):
        control = self._recv(1)[0]
        kind = control >> 4
        if kind == 8:
            self._recv(3)
            return
        if kind == 9:
            self._recv(self._compact())
            return
        if kind > 9:
            raise ValueError("bad Tight rectangle")
        bits = 24
        if kind & 4:
            flt = self._recv(1)[0]
            if flt == 1:
                colours = self._recv(1)[0] + 1
                self._recv(colours * 3)
                bits = 1 if colours == 2 else 8
        row = (w * bits + 7) // 8
        size = row * h
        if size < 12:
            self._recv(size)
        else:
            self._recv(self._compact())

    def _read(self):
        try:
            while self.running:
                kind = self._recv(1)[0]
                if kind == 0:
                    self._recv(1)
                    count = struct.unpack(">H", self._recv(2))[0]
                    rects = []
                    for _ in range(count):
                        x, y, w, h, enc = struct.unpack(">HHHHi", self._recv(12))
                        if enc == 7:
                            self._tight(w, h)
                        elif enc == 0:
                            self._recv(w * h * 4)
                        else:
                            raise ValueError(f"encoding {enc} not asked for")
                        rects.append((x, y, w, h))
                    with self.lock:
                        self.updates.append((time.monotonic_ns(), rects))
                    self._request(True)
                elif kind == 1:
                    self._recv(3)
                    self._recv(struct.unpack(">H", self._recv(2))[0] * 6)
                elif kind == 2:
                    pass
                elif kind == 3:
                    self._recv(3)
                    self._recv(struct.unpack(">I", self._recv(4))[0])
                else:
                    raise ValueError(f"message {kind}")
        except (EOFError, OSError):
            pass

    def since(self, t0, t1=None):
        with self.lock:
            return [u for u in self.updates if u[0] >= t0 and (t1 is None or u[0] < t1)]

    def close(self):
        self.running = False
        self.sock.close()


class AgentViewer:
    """bench_peer_side agent: every frame with its time and rectangle; the
    rectangles of one turn count as one update."""

    def __init__(self, side, pid, seconds):
        self.proc = subprocess.Popen([side, "agent", str(pid), str(seconds)], stdout=subprocess.PIPE, text=True)
        self.frames = []  # (time ns, (x, y, w, h), format)
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for line in self.proc.stdout:
            parts = line.split()
            if parts and parts[0] == "frame":
                t, x, y, w, h, fmt = (int(p) for p in parts[1:7])
                with self.lock:
                    self.frames.append((t, (x, y, w, h), fmt))

    def since(self, t0, t1=None):
        with self.lock:
            frames = [f for f in self.frames if f[0] >= t0 and (t1 is None or f[0] < t1)]
        # Frames of one turn come within a fraction of a millisecond.
        updates = []
        for t, rect, _ in frames:
            if updates and t - updates[-1][0] < 2_000_000:
                updates[-1][1].append(rect)
            else:
                updates.append((t, [rect]))
        return updates

    def formats(self, t0, t1):
        with self.lock:
            return sorted({f[2] for f in self.frames if t0 <= f[0] < t1})

    def close(self):
        self.proc.wait(timeout=60)


def changed_pixels(before, after):
    """The pixels a box step changes: where the old or the new box is, but not both."""
    old = {(x, y) for x in range(before[0], before[0] + BOX) for y in range(before[1], before[1] + BOX)} if before else set()
    new = {(x, y) for x in range(after[0], after[0] + BOX) for y in range(after[1], after[1] + BOX)}
    return old ^ new


def box_latencies(steps, updates):
    """For each step, the time until what came in since it was drawn covers
    every pixel it changed, when that happened before the next step."""
    latencies = []
    for i, (x, y, t) in enumerate(steps):
        if i == 0:
            continue
        t_next = steps[i + 1][2] if i + 1 < len(steps) else t + 1_000_000_000
        left = changed_pixels(steps[i - 1][:2], (x, y))
        for u_time, rects in updates:
            if u_time < t:
                continue
            if u_time >= t_next:
                break
            for rx, ry, rw, rh in rects:
                left = {(px, py) for (px, py) in left if not (rx <= px < rx + rw and ry <= py < ry + rh)}
            if not left:
                latencies.append((u_time - t) / 1e6)
                break
    return latencies


def screens(updates):
    """How many whole screens of pixels the updates carried."""
    return sum(w * h for _, rects in updates for (_, _, w, h) in rects) / (WIDTH * HEIGHT)


def measure(name, pid, viewer, side, display):
    subprocess.run([side, "still", display], check=True)
    time.sleep(2.0)
    t0, c0 = time.monotonic_ns(), cpu_seconds(pid)
    time.sleep(STILL_S)
    t1, c1 = time.monotonic_ns(), cpu_seconds(pid)
    still_cpu = (c1 - c0) / ((t1 - t0) / 1e9)
    still_updates = len(viewer.since(t0, t1))

    anim = subprocess.Popen([side, "animate", display, str(WARM_S + ANIM_S + 1)])
    time.sleep(WARM_S)
    t0, c0 = time.monotonic_ns(), cpu_seconds(pid)
    time.sleep(ANIM_S)
    t1, c1 = time.monotonic_ns(), cpu_seconds(pid)
    anim.wait()
    # An update may carry part of the screen: count screens' worth.
    updates = screens(viewer.since(t0, t1))
    anim_rate = updates / ((t1 - t0) / 1e9)
    cpu_per_update = (c1 - c0) / updates * 1000 if updates else float("nan")
    formats = viewer.formats(t0, t1) if isinstance(viewer, AgentViewer) else []

    time.sleep(1.0)
    out = subprocess.run([side, "box", display, str(BOX_STEPS)], check=True, capture_output=True, text=True).stdout
    steps = [(int(p[1]), int(p[2]), int(p[3])) for p in (line.split() for line in out.splitlines()) if p[0] == "box"]
    time.sleep(0.5)
    latencies = box_latencies(steps, viewer.since(steps[0][2]))
    result = {
        "still_cpu": still_cpu * 100,
        "still_updates": still_updates,
        "anim_rate": anim_rate,
        "cpu_per_update": cpu_per_update,
        "box_median": statistics.median(latencies) if latencies else float("nan"),
        "box_whole": len(latencies),
    }
    print(f"  {name:5} still {result['still_cpu']:.2f}% CPU, {still_updates} updates; animation "
          f"{anim_rate:.1f} updates/s, {cpu_per_update:.2f} ms CPU each{' formats ' + str(formats) if formats else ''}; "
          f"box median {result['box_median']:.1f} ms, {len(latencies)} of {len(steps) - 1} steps whole", flush=True)
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--agent")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    build = os.path.join(ROOT, args.build)
    side = os.path.join(build, "bench", "bench_peer_side")
    agent = args.agent or os.path.join(build, "bin", "vlmagent")
    for need in (side, agent):
        if not os.access(need, os.X_OK):
            sys.exit(f"{need} is missing: build the project with its benchmarks first")
    # x0vncserver is a wrapper script; its server proper does the work.
    peer = "/usr/bin/X0tigervnc"
    if not os.access(peer, os.X_OK):
        sys.exit("x0vncserver is missing: apt-get install tigervnc-scraping-server (see .ci/packages)")

    xvfb, display = start_xvfb()
    logs = tempfile.mkdtemp(prefix="vlm-peer-bench-")
    env = dict(os.environ, DISPLAY=display)
    agent_proc = subprocess.Popen([agent, "--daemon", "--loglevel", "error", "--logpath", logs], env=env)
    peer_proc = subprocess.Popen([peer, "-display", display, "-rfbport", str(RFB_PORT), "-SecurityTypes", "None",
                                  "-localhost"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    results = {"agent": [], "peer": []}
    try:
        time.sleep(2.0)
        for r in range(args.rounds):
            print(f"round {r + 1}", flush=True)
            seconds = STILL_S + WARM_S + ANIM_S + 12
            viewer = AgentViewer(side, agent_proc.pid, seconds)
            time.sleep(1.0)
            results["agent"].append(measure("agent", agent_proc.pid, viewer, side, display))
            viewer.close()
            rfb = Rfb(RFB_PORT)
            time.sleep(1.0)
            results["peer"].append(measure("peer", peer_proc.pid, rfb, side, display))
            rfb.close()
    finally:
        for proc in (agent_proc, peer_proc):
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
        xvfb.terminate()
        xvfb.wait()
        subprocess.run(["rm", "-rf", logs])

    def ratio(key):
        a = statistics.median(x[key] for x in results["agent"])
        p = statistics.median(x[key] for x in results["peer"])
        return a / p if p else float("inf")

    print("agent/peer, medians of the rounds:")
    still = [statistics.median(x["still_cpu"] for x in results[side]) for side in ("agent", "peer")]
    # A peer that reads nothing on a still screen can measure 0: the shares say more then.
    print(f"  still-screen CPU                   {ratio('still_cpu'):.2f}x  (target at most 1x; "
          f"agent {still[0]:.2f}%, peer {still[1]:.2f}% of a core)")
    print(f"  animation updates a second         {ratio('anim_rate'):.2f}x  (target at least 1.1x)")
    print(f"  animation CPU per update           {ratio('cpu_per_update'):.2f}x  (target at most 0.8x)")
    print(f"  moving-box catch-up latency        {ratio('box_median'):.2f}x  (target at most 1x)")
    print(f"  box steps shown whole              agent {statistics.median(x['box_whole'] for x in results['agent'])}"
          f", peer {statistics.median(x['box_whole'] for x in results['peer'])} of {BOX_STEPS - 1}")


if __name__ == "__main__":
    main()
