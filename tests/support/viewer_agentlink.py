#!/usr/bin/env python3
"""Viewer side of the daemon's agent link, on top of the test viewer
(viewer.py), its session helper (viewer_shell.py) and its desktop side
(viewer_desktop.py).

    viewer_agentlink.py --unique-id ID --server-password PW --gateway-port N
        [--password MASTER] [--display D [--png OUT] [--checks LIST] [--hold]]

Establishes a session with the whole handshake and waits for the monitor
list (packet 0x53) that the daemon asks the session's agent for after
ClientReady; prints "monitors: TEXT". With --display (the agent's X
server, which this viewer also reads and drives on its own) it then runs
the checks of LIST (comma-separated, in this order, default all):
  frame      asks for RGB24 pictures, decodes the first whole frame and
             compares it with the X server's pixels ("pixel match: N of M";
             --png writes the decoded picture)
  window     without acknowledging, the relay stops once more than 65,535
             image bytes are out, and resumes on IMAGE_FLOW_CONTROL exactly
             when the acknowledged count leaves 65,535 out
  input      a CONTROL pointer move lands where the X server shows the pointer
  clipboard  SET_CLIPBOARD reaches the X clipboard byte for byte, and
             GET_CLIPBOARD returns another X client's text byte for byte
  monitor    sends SET_ACTIVE_DISPLAY "0" (the daemon logs it)
With --hold it prints "ready" with the session still open and waits for a
line on standard input. Prints "ok CHECK" for each check passed, and exits
0; or prints "FAILED: why" and exits 1.
"""

import argparse
import os
import select
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import viewer_desktop as vd  # noqa: E402
import viewer_shell  # noqa: E402
import xscreen  # noqa: E402

MONITOR_INFO = 0x53
IMAGE_WINDOW = 65535
CHECKS = ("frame", "window", "input", "clipboard", "monitor")
# The pointer goes to a quarter across and three quarters down.
POINTER = (16384, 49152)
CLIPBOARD_TEXT = "Grüße ☃ from the viewer\ttab\r\nline two\n".encode("utf-8")
X_CLIPBOARD_TEXT = "owned by another X client: ÄÖÜ € \x01".encode("utf-8")
QUIET_S = 1.0
# How long a step waits for what must come.
WAIT_S = 30.0


def check(condition, text):
    if not condition:
        raise viewer_shell.Failure(text)


def wait_until(condition, seconds=10.0):
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(0.05)


class Desktop:
    def __init__(self, session, display, say):
        self.dv = vd.DesktopViewer(session.v)
        self.dv.others = session.inbox
        self.display = display
        self.env = dict(os.environ, DISPLAY=display)
        self.say = say

    def readable(self, seconds):
        return bool(select.select([self.dv.v.sock], [], [], seconds)[0])

    def frame(self):
        """The next relayed frame, applied to the picture where decodable."""
        while True:
            ptype, payload = self.dv.next_packet()
            if ptype != vd.IMAGE:
                self.dv.others.append((ptype, payload))
                continue
            header = vd.FrameHeader(payload)
            self.dv.counter.check(header)
            try:
                self.dv.picture.apply(header)
            except vd.Undecodable:
                pass
            return header

    def matching(self):
        """(pixels alike, pixels) of the viewer's picture and the screen."""
        pic = self.dv.picture
        with xscreen.Screen(self.display) as s:
            width, height, rgb = s.grab()
        if (width, height) != (pic.width, pic.height):
            return 0, width * height
        got = pic.rgb_bytes()
        return sum(1 for i in range(0, len(rgb), 3) if rgb[i:i + 3] == got[i:i + 3]), width * height

    def x_tool(self, args, **kwargs):
        return subprocess.run(args, env=self.env, capture_output=True, timeout=10, **kwargs)

    def check_frame(self, png):
        header = self.dv.receive_whole_frame()
        if png:
            vd.write_png(png, self.dv.picture)
            self.say("png: {} {}x{}".format(png, header.width, header.height))
        same, total = self.matching()
        self.say("pixel match: {} of {}".format(same, total))
        check(same == total, "the decoded frame differs from the screen")

    def step(self):
        """Reads one packet: a frame is applied and its header returned;
        anything else (a session list the guardian sends at any moment) is
        kept, and None returned."""
        ptype, payload = self.dv.next_packet()
        if ptype != vd.IMAGE:
            self.dv.others.append((ptype, payload))
            return None
        header = vd.FrameHeader(payload)
        self.dv.counter.check(header)
        try:
            self.dv.picture.apply(header)
        except vd.Undecodable:
            pass
        return header

    def image_within(self, seconds):
        """True when a frame comes within the time (other packets are kept)."""
        deadline = time.monotonic() + seconds
        while self.readable(deadline - time.monotonic()):
            if self.step() is not None:
                return True
        return False

    def check_window(self):
        dv = self.dv
        dv.auto_ack = False
        dv.acknowledge()
        acknowledged = dv.received
        with xscreen.Screen(self.display) as s:
            s.put(s.width, s.height, xscreen.noise(s.width, s.height, 1))
            # Frames come until more than the window is out, however slowly
            # a loaded machine makes them; then whatever was already on its
            # way arrives, and they stop.
            deadline = time.monotonic() + WAIT_S
            while dv.received - acknowledged <= IMAGE_WINDOW:
                check(self.readable(deadline - time.monotonic()),
                      "frames stopped with only {} bytes out".format(dv.received - acknowledged))
                self.step()
            while self.image_within(QUIET_S):
                pass
            s.put(s.width, s.height, xscreen.noise(s.width, s.height, 2))
        check(not self.image_within(1.5), "a frame went out with {} bytes unacknowledged".format(dv.received))
        dv.send(vd.IMAGE_FLOW_CONTROL, vd.flow_control(dv.received - IMAGE_WINDOW - 1))
        check(not self.image_within(QUIET_S), "a frame went out with 65,536 bytes unacknowledged")
        dv.send(vd.IMAGE_FLOW_CONTROL, vd.flow_control(dv.received - IMAGE_WINDOW))
        # Its counter follows on: held, not dropped.
        check(self.image_within(WAIT_S), "no frame after the acknowledgement left 65,535 bytes out")
        dv.auto_ack = True
        dv.acknowledge()
        deadline = time.monotonic() + WAIT_S
        while self.matching()[0] != self.dv.picture.width * self.dv.picture.height:
            check(time.monotonic() < deadline and self.readable(deadline - time.monotonic()),
                  "the frames after the hold do not show the screen")
            self.step()

    def check_input(self):
        with xscreen.Screen(self.display) as s:
            width, height = s.width, s.height
        x, y = POINTER
        self.dv.send_control([vd.control_record(1, vd.MOUSE, flags=1, value=x | y << 16)])
        # 0..65535 spans the first..last pixel.
        expected = "x:{} y:{} ".format(x * (width - 1) // 65535, y * (height - 1) // 65535)
        location = lambda: self.x_tool(["xdotool", "getmouselocation"]).stdout.decode()  # noqa: E731
        check(wait_until(lambda: location().startswith(expected)),
              "pointer at {} instead of {}".format(location().strip(), expected))

    def x_clipboard(self):
        r = self.x_tool(["xclip", "-selection", "clipboard", "-o"])
        return r.stdout if r.returncode == 0 else None

    def check_clipboard(self):
        self.dv.set_clipboard(CLIPBOARD_TEXT)
        # The agent serves a text the viewer set to one pasting program.
        check(wait_until(lambda: self.x_clipboard() == CLIPBOARD_TEXT), "the X clipboard did not get the text")
        owner = subprocess.Popen(["xclip", "-selection", "clipboard", "-quiet", "-i"], env=self.env,
                                 stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            owner.stdin.write(X_CLIPBOARD_TEXT)
            owner.stdin.close()
            check(wait_until(lambda: self.x_clipboard() == X_CLIPBOARD_TEXT), "xclip did not take the clipboard")
            got = self.dv.get_clipboard()
            check(got == X_CLIPBOARD_TEXT, "GET_CLIPBOARD gave {!r}".format(got))
        finally:
            owner.terminate()
            owner.wait(10)

    def check_monitor(self):
        self.dv.choose_monitor("0")


def establish(args):
    """A session whose agent link answered with the monitor list."""
    deadline = time.monotonic() + args.timeout
    # A session bound before the daemon's sessions map knew the agent
    # has no agent link: a later session gets one.
    while True:
        session = viewer_shell.Session(args)
        try:
            text = session.wait_for(MONITOR_INFO, timeout=min(8.0, max(deadline - time.monotonic(), 1.0)),
                                    what="monitor list")
            return session, text
        except viewer_shell.Failure:
            session.close()
            if time.monotonic() >= deadline:
                raise


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--unique-id", required=True)
    parser.add_argument("--server-password", required=True)
    parser.add_argument("--password", help="the master password, when the daemon asks for one")
    parser.add_argument("--gateway-port", type=int, required=True)
    parser.add_argument("--timeout", type=float, default=30.0)
    parser.add_argument("--display")
    parser.add_argument("--png")
    parser.add_argument("--checks", default=",".join(CHECKS))
    parser.add_argument("--hold", action="store_true")
    args = parser.parse_args(argv)
    checks = [c for c in args.checks.split(",") if c]
    if args.display is None:
        checks = []
    if any(c not in CHECKS for c in checks):
        parser.error("checks are " + ", ".join(CHECKS))

    def say(text):
        print(text, flush=True)

    began = time.monotonic()
    session = None
    try:
        session, text = establish(args)
        say("monitors: {}".format(text.decode("latin-1").replace("\n", " ")))
        if checks:
            desktop = Desktop(session, args.display, say)
            # The format first: the agent captures as soon as it resumes.
            desktop.dv.request_image(vd.RGB24)
            desktop.dv.resume()
            for name in CHECKS:
                if name in checks:
                    getattr(desktop, "check_" + name)(*([args.png] if name == "frame" else []))
                    say("ok " + name)
        if args.hold:
            say("ready")
            sys.stdin.readline()
    except Exception as e:  # noqa: BLE001 - reported as the run's one failure
        say("FAILED: {}: {}".format(type(e).__name__, e))
        return 1
    finally:
        if session is not None:
            session.close()
    say("after {:.1f} s".format(time.monotonic() - began))
    return 0


if __name__ == "__main__":
    sys.exit(main())
