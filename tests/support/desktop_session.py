#!/usr/bin/python3
"""A graphical login session for the demo and the relay benchmark, as the
daemon finds one on a desktop: Xvfb on a free display (-displayfd,
-noreset), optionally showing the test picture of xscreen.py; a file in the
loginctl stand-in's format (tests/support/bin/loginctl, through
VLM_LOGINCTL_SESSIONS) reporting one active X11 session of `nobody`; and a
process of that session run by setpriv as nobody with exactly
XDG_SESSION_ID, DISPLAY and XAUTHORITY in its environment. Needs root.

As a library:
    with desktop_session.DesktopSession(folder, 1920, 1080) as d:
        d.display, d.sessions_file
As a tool (runs until its standard input ends, then stops what it started):
    desktop_session.py --dir FOLDER [--size 640x480] [--picture]
  prints "DISPLAY :N", "SESSIONS FILE", then "READY".
"""

import argparse
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xscreen  # noqa: E402

NOBODY = 65534


def touch_sessions_folder():
    """Inside the sandbox (its /run is private), changes logind's session
    folder as logind does when a session changes: the daemon watches it."""
    if "VLM_SANDBOX_HOSTS" not in os.environ:
        return
    folder = "/run/systemd/sessions"
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, ".changed.new"), "w") as f:
        f.write("changed\n")
    os.replace(os.path.join(folder, ".changed.new"), os.path.join(folder, "changed"))


class DesktopSession:
    def __init__(self, folder, width, height, sid="c1", picture=False):
        self.folder = folder
        self.width, self.height = width, height
        self.sid = sid
        self.picture = picture
        self.display = None
        self.sessions_file = os.path.join(folder, "loginctl-sessions")
        self._started = []

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        r, w = os.pipe()
        self._started.append(subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-noreset", "-nolisten", "tcp", "-screen", "0",
             "{}x{}x24".format(self.width, self.height)], pass_fds=(w,), stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL))
        os.close(w)
        with os.fdopen(r, "rb") as f:
            number = f.readline().strip()
        if not number:
            raise OSError("Xvfb did not start")
        self.display = ":" + number.decode()
        if self.picture:
            with xscreen.Screen(self.display) as s:
                s.put(s.width, s.height, xscreen.test_picture(s.width, s.height))
        with open(self.sessions_file, "w") as f:
            f.write("{} {} nobody active x11\n".format(self.sid, NOBODY))
        touch_sessions_folder()
        session = subprocess.Popen(
            ["setpriv", "--reuid", str(NOBODY), "--regid", str(NOBODY), "--clear-groups", "env", "-i",
             "XDG_SESSION_ID=" + self.sid, "DISPLAY=" + self.display, "XAUTHORITY=/nonexistent", "sleep", "3600"])
        self._started.append(session)
        # The daemon looks for the session's process by its environment: it
        # counts once sleep runs as nobody.
        deadline = time.monotonic() + 10
        while not self._runs_as_nobody(session.pid):
            if time.monotonic() > deadline or session.poll() is not None:
                raise OSError("the session process did not start as nobody")
            time.sleep(0.02)

    @staticmethod
    def _runs_as_nobody(pid):
        try:
            with open("/proc/{}/status".format(pid)) as f:
                uid_line = next(line for line in f if line.startswith("Uid:"))
            with open("/proc/{}/cmdline".format(pid), "rb") as f:
                command = f.read().split(b"\0")[0]
        except (OSError, StopIteration):
            return False
        return uid_line.split()[1] == str(NOBODY) and command.endswith(b"sleep")

    def stop(self):
        for p in reversed(self._started):
            stop_process(p)
        self._started = []


def stop_process(p):
    """Ends a child by its pid: SIGTERM, then SIGKILL after 5 s."""
    if p.poll() is None:
        p.terminate()
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def main(argv=None):
    parser = argparse.ArgumentParser(description="A desktop session for the demo")
    parser.add_argument("--dir", required=True)
    parser.add_argument("--size", default="640x480")
    parser.add_argument("--picture", action="store_true")
    args = parser.parse_args(argv)
    width, height = (int(v) for v in args.size.split("x"))
    # Stopped by its pid, it still stops what it started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    with DesktopSession(args.dir, width, height, picture=args.picture) as d:
        print("DISPLAY", d.display, flush=True)
        print("SESSIONS", d.sessions_file, flush=True)
        print("READY", flush=True)
        sys.stdin.read()
    return 0


if __name__ == "__main__":
    sys.exit(main())
