#!/usr/bin/python3
"""The desktop relay's figures, by hand, as root, from the top of the tree:

    scripts/relay-bench.py [--agent-fps F] [build folder, default build]
    scripts/relay-bench.py --idle SECONDS [build folder]

Runs in namespaces of its own (tests/support/vlm-sandbox) vlmdaemon in
normal mode against the ComServer stand-in on port 443, with the loginctl
stand-in reporting one active X11 session of `nobody` on an Xvfb and a
process of that session carrying its display (tests/support/
desktop_session.py), so that the daemon spawns the real vlmagent. A test viewer (tests/support/viewer_desktop.py)
finds the daemon by discovery and passes the handshake before the session
is listed; then the session appears, the viewer resumes the desktop with
automatic quality once the agent's monitor list reaches it, and the time
from the agent's process being there to the first frame at the viewer is
taken. The viewer then counts, for 10 s, the frames relayed to it while
a client redraws the whole screen as fast as it can; it acknowledges every
frame and checks each frame's counter and header seal (it does not decode
them: Python would be the bottleneck). Then, with the screen still, it
measures the daemon's CPU share over 10 s.

The anchor of the frame rate is the agent's own rate at its channel:
bench_agent_session (built with the benchmarks) runs the same agent with a
daemon side of its channels and a full-screen animation, in this same run,
before the relay is measured. Figures:
  the first frame at a waiting viewer after the agent appeared, against
      the goal of 3 s;
  relayed frames a second, and their ratio to the agent's own rate
      (target: at least 0.9);
  the daemon's CPU per relayed frame;
  the daemon's CPU share with one idle session (target: under 1% of a core),
      with the frames relayed meanwhile and the daemon's busiest threads.

With --idle, the relay is not measured; instead the idle cost over SECONDS
(60 for the figure; shorter for a quick look), first with no login session,
then with the one X11 session and its agent, nothing drawn and no viewer:
  the CPU of the daemon AND of every process it starts, as a share of a core
      (the daemon's own, the processes it waited for, which include their
      children, and its agents, read from /proc), against the target of 0.1%;
  the tasks started meanwhile (processes and threads: the sandbox is a pid
      namespace of its own, whose last pid counts them), a minute.

When no viewer session gets the agent's monitor list or no frame comes,
the script ends with status 2 saying so. --agent-fps takes the anchor from an
earlier run of bench_agent_session instead of running it.
"""

import argparse
import os
import re
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SUPPORT = os.path.join(ROOT, "tests", "support")
sys.path.insert(0, SUPPORT)

import desktop_session  # noqa: E402
import viewer  # noqa: E402
import viewer_desktop  # noqa: E402

WIDTH, HEIGHT = 1920, 1080
UNIQUE_ID = "bench-0000-eu-0000-0000-0000"
HOST = "comserver.eu.regions.vlm-ferrow.example"
SERVER_PASSWORD = "bench-password"
MASTER_PASSWORD = "bench-master-password"
MEASURE_S = 10.0
FIRST_FRAME_S = 20.0
# The desktop shows within this time of the agent being there.
DESKTOP_GOAL_S = 3.0


def fail(status, text):
    print(text, file=sys.stderr)
    sys.exit(status)


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise TimeoutError("timed out waiting for " + what)


def cpu_seconds(pid):
    with open("/proc/{}/stat".format(pid)) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Processes:
    """Every process started here, stopped by its own pid at the end."""

    def __init__(self):
        self.started = []
        self.daemon = None

    def start(self, args, **kwargs):
        p = subprocess.Popen(args, **kwargs)
        self.started.append(p)
        return p

    def stop_all(self, daemon=None):
        # vlmdaemon in the foreground ends its agents when its input ends;
        # a signal would leave them running.
        if daemon is not None and daemon.poll() is None:
            try:
                daemon.stdin.close()
                daemon.wait(15)
            except (OSError, subprocess.TimeoutExpired):
                pass
        for p in reversed(self.started):
            if isinstance(p, desktop_session.DesktopSession):
                p.stop()
            else:
                desktop_session.stop_process(p)


def thread_files(pid, name):
    """(tid, text of /proc/PID/task/TID/NAME) of each thread still there."""
    for tid in os.listdir("/proc/{}/task".format(pid)):
        try:
            with open("/proc/{}/task/{}/{}".format(pid, tid, name)) as f:
                yield tid, f.read()
        except OSError:
            continue


def thread_cpu(pid):
    """CPU seconds of each thread of the process, by (tid, name)."""
    out = {}
    for tid, text in thread_files(pid, "stat"):
        name = text[text.index("(") + 1:text.rindex(")")]
        fields = text.rsplit(")", 1)[1].split()
        out[(tid, name)] = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return out


def thread_wakeups(pid):
    """Context switches of each thread of the process, by (tid, name): each
    is a wake-up (or a preemption), the cost an idle process pays even when
    each turn does nothing."""
    out = {}
    for tid, text in thread_files(pid, "status"):
        fields = dict(line.split(":", 1) for line in text.splitlines() if ":" in line)
        switches = int(fields.get("voluntary_ctxt_switches", "0")) + int(fields.get("nonvoluntary_ctxt_switches", "0"))
        out[(tid, fields.get("Name", "?").strip())] = switches
    return out


def tree_cpu(pid):
    """CPU seconds of the process itself and of the children it waited for
    (with theirs)."""
    with open("/proc/{}/stat".format(pid)) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / tick, (int(fields[13]) + int(fields[14])) / tick


def agents_cpu(agent):
    """CPU seconds of each running agent (with its waited-for children), by pid."""
    out = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            if os.readlink("/proc/{}/exe".format(name)) != agent:
                continue
            own, children = tree_cpu(int(name))
        except OSError:
            continue
        out[int(name)] = own + children
    return out


def last_pid():
    with open("/proc/loadavg") as f:
        return int(f.read().split()[4])


def idle_cost(what, daemon_pid, agent, seconds):
    """Prints the daemon's idle cost, its processes included, over `seconds`."""
    own0, children0 = tree_cpu(daemon_pid)
    agents0 = agents_cpu(agent)
    threads0 = thread_cpu(daemon_pid)
    wakeups0 = thread_wakeups(daemon_pid)
    pid0, t0 = last_pid(), time.monotonic()
    time.sleep(seconds)
    threads = thread_cpu(daemon_pid)
    wakeups = thread_wakeups(daemon_pid)
    own1, children1 = tree_cpu(daemon_pid)
    agents1 = agents_cpu(agent)
    tasks, elapsed = last_pid() - pid0, time.monotonic() - t0
    # An agent that came meanwhile counts from its start; one that went is
    # not seen (an idle daemon starts and ends none).
    agents = sum(agents1[p] - agents0.get(p, 0.0) for p in agents1)
    own, children = own1 - own0, children1 - children0
    total = (own + children + agents) / elapsed
    print("== idle, {}, {:.0f} s".format(what, elapsed))
    print("  daemon and every process it starts  {:.2f}% of a core  ({:.1f}x the target of 0.1%)".format(
        100.0 * total, total / 0.001))
    print("    the daemon itself {:.2f}%, the processes it waited for {:.2f}%, its agents ({}) {:.2f}%".format(
        100.0 * own / elapsed, 100.0 * children / elapsed, len(agents1), 100.0 * agents / elapsed))
    busiest = sorted(((threads[k] - threads0.get(k, 0.0), k[1]) for k in threads), reverse=True)[:4]
    print("    the daemon's busiest threads: {}".format(", ".join(
        "{} {:.2f}%".format(name, 100.0 * cpu / elapsed) for cpu, name in busiest)))
    woken = sorted(((wakeups[k] - wakeups0.get(k, 0), k[1]) for k in wakeups), reverse=True)
    print("    the daemon's wake-ups a second  {:.1f}, by thread: {}".format(
        sum(n for n, _ in woken) / elapsed,
        ", ".join("{} {:.1f}".format(name, n / elapsed) for n, name in woken if n > 0) or "none"))
    print("  tasks started (processes and threads)  {}  ({:.0f} a minute)".format(tasks, 60.0 * tasks / elapsed),
          flush=True)


def agent_anchor(build):
    program = os.path.join(build, "bench", "bench_agent_session")
    if not os.access(program, os.X_OK):
        fail(1, "{} is missing: build with the benchmarks on".format(program))
    print("== the agent's own rate at its channel (bench_agent_session)", flush=True)
    out = subprocess.run([program], capture_output=True, text=True, timeout=300).stdout
    sys.stdout.write(out)
    m = re.search(r"decoded frames a second\s+([0-9.]+)", out)
    if not m:
        fail(1, "bench_agent_session printed no frame rate")
    return float(m.group(1))


def animate(display, stop):
    """Redraws the whole screen as fast as xsetroot allows."""
    env = dict(os.environ, DISPLAY=display)
    colours = ("#203040", "#f0a020", "#20a0f0", "#a020f0")
    i = 0
    while not stop.is_set():
        subprocess.run(["xsetroot", "-solid", colours[i % len(colours)]], env=env, check=False)
        i += 1


def main():
    if os.geteuid() != 0:
        fail(1, "run as root: vlmdaemon spawns the agent as the session's user")
    if "VLM_SANDBOX_HOSTS" not in os.environ:
        os.execv(os.path.join(SUPPORT, "vlm-sandbox"),
                 [os.path.join(SUPPORT, "vlm-sandbox"), "--host", HOST, "--", "/usr/bin/python3"] + sys.argv)
    parser = argparse.ArgumentParser(description="Desktop relay figures")
    parser.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    parser.add_argument("--agent-fps", type=float)
    parser.add_argument("--idle", type=float, metavar="SECONDS",
                        help="measure the idle cost over SECONDS each instead of the relay")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    daemon = os.path.join(build, "bin", "vlmdaemon")
    for tool in ("Xvfb", "xsetroot", "setpriv"):
        if shutil.which(tool) is None:
            fail(1, tool + " is missing")

    anchor = None if args.idle else args.agent_fps if args.agent_fps else agent_anchor(build)
    procs = Processes()
    work = tempfile.mkdtemp(prefix="relay-bench-")
    os.chmod(work, 0o755)
    try:
        desktop = desktop_session.DesktopSession(work, WIDTH, HEIGHT)
        procs.started.append(desktop)
        desktop.start()
        display = desktop.display
        session_line = open(desktop.sessions_file).read()
        # First no login session at all: the idle figures start there, and
        # the relay's viewer logs in before the agent exists.
        with open(desktop.sessions_file, "w") as f:
            f.write("")
        desktop_session.touch_sessions_folder()
        conf, logs = os.path.join(work, "conf"), os.path.join(work, "logs")
        os.makedirs(conf)
        os.makedirs(logs)
        comserver = os.path.join(work, "comserver")
        procs.start([sys.executable, os.path.join(SUPPORT, "comserver.py"), "--dir", comserver, "--port", "443",
                     "--san", HOST], stdout=subprocess.DEVNULL)
        wait_for(lambda: open(os.path.join(comserver, "port")).read().strip()
                        if os.path.exists(os.path.join(comserver, "port")) else None, 10, "the ComServer")
        # The gateway stand-in runs until its standard input ends.
        gateway = procs.start([sys.executable, os.path.join(SUPPORT, "gateway.py"), "--port", "0"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        gateway_port = None
        for line in gateway.stdout:
            if line.startswith("PORT "):
                gateway_port = line.split()[1]
            if line.startswith("READY"):
                break
        if gateway_port is None:
            fail(1, "the gateway stand-in did not start")
        threading.Thread(target=gateway.stdout.read, daemon=True).start()
        os.makedirs(os.path.join(comserver, "replies"), exist_ok=True)
        with open(os.path.join(comserver, "replies", "verifyserver.php"), "w") as f:
            f.write("<serverid>100200300</serverid><gatewayip>127.0.0.1</gatewayip><gatewaytcpport>{}"
                    "</gatewaytcpport><gatewaytcpaltport>0</gatewaytcpaltport><maxsimultremotedesktopsessions>1"
                    "</maxsimultremotedesktopsessions><serverpasswd>{}</serverpasswd>".format(gateway_port, SERVER_PASSWORD))
        with open(os.path.join(conf, ".config"), "w") as f:
            f.write('<?xml version="1.0" encoding="UTF-8"?>\n<vlm_config><server_uniqueid>{}</server_uniqueid>'
                    "<server_name>bench</server_name><language>en</language><ca_cert_file>{}</ca_cert_file>"
                    "<InstallType>1</InstallType></vlm_config>".format(UNIQUE_ID, os.path.join(comserver, "ca.pem")))
        with open(os.path.join(conf, ".platform"), "w") as f:
            f.write("deb\n")
        subprocess.run([daemon, "--confdir", conf, "--logpath", logs, "--auth-mode", "pass", "--pass",
                        MASTER_PASSWORD], check=True, stdout=subprocess.DEVNULL)

        env = dict(os.environ, PATH=os.path.join(SUPPORT, "bin") + ":" + os.environ["PATH"],
                   VLM_LOGINCTL_SESSIONS=desktop.sessions_file, VLM_STUB_LOG=os.path.join(work, "calls"))
        out = open(os.path.join(work, "daemon.out"), "w")
        d = procs.daemon = procs.start([daemon, "--confdir", conf, "--logpath", logs], cwd=work, env=env, stdin=subprocess.PIPE,
                        stdout=out, stderr=subprocess.STDOUT)
        log = os.path.join(work, "daemon.out")
        wait_for(lambda: "Next IP update scheduled" in open(log).read(), 30, "the daemon's verification")
        if args.idle:
            agent = os.path.join(build, "bin", "vlmagent")
            time.sleep(2.0)  # start-up settles
            idle_cost("no login session", d.pid, agent, args.idle)
            with open(desktop.sessions_file, "w") as f:
                f.write(session_line)
            desktop_session.touch_sessions_folder()
            wait_for(lambda: "Spawning agent" in open(log).read(), 20, "the agent's start")
            wait_for(lambda: agents_cpu(agent), 20, "the agent")
            time.sleep(3.0)  # the agent's start-up settles
            idle_cost("one X11 session and its agent, a still desktop, no viewer", d.pid, agent, args.idle)
            return 0
        # The viewer logs in while there is no agent yet (a technician who
        # connects while the user logs in); then the session appears. The
        # time from the agent's process being there to the first frame at
        # the viewer is the desktop's start-up as the technician sees it.
        vport = viewer.discover(UNIQUE_ID, "127.0.0.1", None, 15.0)
        v = viewer.Viewer.connect("127.0.0.1", vport, 5.0)
        v.hello()
        v.auth_stage1(SERVER_PASSWORD)
        v.auth_stage2(aes=True, ecdh=True)
        v.login("pass", MASTER_PASSWORD)
        v.client_ready()
        dv = viewer_desktop.DesktopViewer(v)
        agent = os.path.join(build, "bin", "vlmagent")
        with open(desktop.sessions_file, "w") as f:
            f.write(session_line)
        desktop_session.touch_sessions_folder()
        deadline = time.monotonic() + FIRST_FRAME_S
        while not agents_cpu(agent):
            if time.monotonic() > deadline:
                fail(2, "no agent started within {:.0f} s of its session".format(FIRST_FRAME_S))
            time.sleep(0.005)
        agent_there = time.monotonic()
        v.sock.settimeout(FIRST_FRAME_S)
        try:
            # Without a session the viewer was told there is no X11 desktop;
            # the agent's monitor list says the link is there, and the
            # viewer asks for the desktop then, as a viewer does.
            dv.wait_for(viewer_desktop.MONITOR_INFO)
            dv.set_quality(quality=80, automatic=True)
            dv.resume()
            dv.request_image(7)
            while True:
                ptype, payload = dv.next_packet()
                if ptype == viewer_desktop.IMAGE:
                    break
        except (socket.timeout, TimeoutError):
            fail(2, "no frame reached the viewer within {:.0f} s of the agent's start".format(FIRST_FRAME_S))
        first_frame_s = time.monotonic() - agent_there
        # The counter goes on from the frame just taken.
        dv.counter.expected = struct.unpack_from("<I", payload, 0)[0] + 1

        def next_frame():
            while True:
                ptype, payload = dv.next_packet()
                if ptype == viewer_desktop.IMAGE:
                    if len(payload) < viewer_desktop.FRAME_HEADER_SIZE:
                        raise viewer.ProtocolError("short frame")
                    counter, seal = struct.unpack_from("<I", payload, 0)[0], struct.unpack_from("<I", payload, 56)[0]
                    if viewer.checksum(payload[:56]) != seal:
                        raise viewer.ProtocolError("frame header seal does not match")
                    if counter != dv.counter.expected:
                        raise viewer.ProtocolError("frame counter {} out of order".format(counter))
                    dv.counter.expected += 1
                    return

        stop = threading.Event()
        drawer = threading.Thread(target=animate, args=(display, stop))
        drawer.start()
        try:
            try:
                next_frame()
            except (socket.timeout, TimeoutError):
                fail(2, "no frame relayed within {:.0f} s: this vlmdaemon does not relay its agent's "
                        "pictures yet".format(FIRST_FRAME_S))
            time.sleep(3.0)  # the format ladder settles
            frames = 0
            cpu0, t0 = cpu_seconds(d.pid), time.monotonic()
            while time.monotonic() - t0 < MEASURE_S:
                next_frame()
                frames += 1
            elapsed, cpu = time.monotonic() - t0, cpu_seconds(d.pid) - cpu0
        finally:
            stop.set()
            drawer.join()
        fps = frames / elapsed

        # Still screen: the frames stop coming and the daemon should idle.
        # Whatever still comes is read whole.
        def drain(seconds):
            images = 0
            until = time.monotonic() + seconds
            while time.monotonic() < until:
                readable, _, _ = select.select([v.sock], [], [], 0.2)
                if readable and dv.next_packet()[0] == viewer_desktop.IMAGE:
                    images += 1
            return images

        drain(2.0)
        cpu0, t0 = cpu_seconds(d.pid), time.monotonic()
        threads0 = thread_cpu(d.pid)
        idle_frames = drain(MEASURE_S)
        idle_s = time.monotonic() - t0
        idle_share = (cpu_seconds(d.pid) - cpu0) / idle_s
        threads = thread_cpu(d.pid)
        busiest = sorted(((threads[k] - threads0.get(k, 0.0), k[1]) for k in threads), reverse=True)[:4]
        v.close()

        print("== the relay, agent -> vlmdaemon -> viewer on loopback, {}x{}, automatic quality".format(WIDTH, HEIGHT))
        print("  first frame at a waiting viewer after the agent appeared  {:.2f} s  ({:.2f}x the goal of {:.0f} s)".format(
            first_frame_s, first_frame_s / DESKTOP_GOAL_S, DESKTOP_GOAL_S))
        print("  relayed frames a second   {:.1f}  ({:.2f}x the agent's own {:.1f}; target at least 0.9)".format(
            fps, fps / anchor if anchor else 0.0, anchor))
        print("  daemon CPU per frame      {:.2f} ms".format(1000.0 * cpu / frames if frames else 0.0))
        print("  daemon CPU, one idle session  {:.2f}% of a core  ({:.2f}x the target of 1%)".format(
            100.0 * idle_share, idle_share / 0.01))
        print("    frames relayed meanwhile {}; busiest threads: {}".format(idle_frames, ", ".join(
            "{} {:.2f}%".format(name, 100.0 * seconds / idle_s) for seconds, name in busiest)))
        return 0
    except BaseException:
        log = os.path.join(work, "daemon.out")
        if os.path.exists(log):
            print("== the daemon's last lines", file=sys.stderr)
            sys.stderr.writelines(open(log).readlines()[-30:])
        raise
    finally:
        procs.stop_all(procs.daemon)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
