#!/usr/bin/env python3
"""Viewers of one desktop driven line by line, for the desktop-link rows of
the black-box tests (the test starts, stops and signals the agent between
the lines).

    viewer_linkrows.py --unique-id ID --server-password PW --gateway-port N --display D

Reads commands from standard input, one a line, and answers each with one
line "done K ..." (K counts the commands from 1) or "FAILED K: why":
  login               a new session with the whole handshake; answers with
                      its number and the IMAGE packets that came before the
                      ClientReady reply ("early-images: 0")
  desktop I T [any]   session I asks for RGB24 pictures and resumes, then
                      within T seconds gets a monitor list it has not seen
                      at an earlier "desktop" (not with "any": the link may
                      have lasted) and a whole frame
  keepalive I T       session I's KeepAlive is answered within T seconds
  fill I T            session I stops acknowledging and reads frames until
                      more than the image window is out (within T seconds),
                      changing the picture of the X server D meanwhile
  drive I N           session I sends N CONTROL pointer moves and N image
                      requests without reading
  quiet I T           true when session I gets no frame within T seconds
                      (acknowledging what it has)
  screen I T WxH      session I asks for RGB24 pictures and resumes, then
                      within T seconds gets a whole frame of a W x H desktop
                      (acknowledging what comes before it)
  steady I T V WxH    within T seconds session I gets no "session changed"
                      naming another view than V and no whole frame of
                      another size than W x H: its link stays where it is
                      (what a switch to V still had on the way may come)
  pressure I T L N    for T seconds session I sends a KeepAlive every half
                      second and, after each, 50 CONTROL pointer moves and a
                      clipboard text of N bytes for the agent, reading all
                      the while; fails when a KeepAlive is not answered
                      within L seconds, else answers with the slowest answer
  close I             closes session I
Exits when standard input ends.
"""

import argparse
import os
import re
import select
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import viewer  # noqa: E402
import viewer_desktop as vd  # noqa: E402
import viewer_shell  # noqa: E402
import xscreen  # noqa: E402

IMAGE_WINDOW = 65535
SESSION_CHANGED = 0x5B


class Failure(Exception):
    pass


class Linked:
    def __init__(self, args):
        self.display = args.display
        self.session = viewer_shell.Session(args)
        self.early_images = sum(1 for t, _ in self.session.v.others if t == vd.IMAGE)
        self.dv = vd.DesktopViewer(self.session.v)
        self.monitor_lists = 0
        self.lists_before = 0  # monitor lists seen when the last "desktop" ended

    def readable(self, seconds):
        return bool(select.select([self.dv.v.sock], [], [], max(seconds, 0))[0])

    def take(self, deadline):
        """One packet within the deadline, or None."""
        if not self.readable(deadline - time.monotonic()):
            return None
        ptype, payload = self.dv.next_packet()
        if ptype == vd.MONITOR_INFO:
            self.monitor_lists += 1
        return ptype, payload

    def desktop(self, seconds, new_list=True):
        deadline = time.monotonic() + seconds
        self.dv.auto_ack = True
        self.dv.acknowledge()
        self.dv.request_image(vd.RGB24)
        self.dv.resume()
        lists = self.lists_before
        whole = False
        while not (whole and (self.monitor_lists > lists or not new_list)):
            got = self.take(deadline)
            if got is None:
                raise Failure("monitor lists {} -> {}, whole frame {} after {} s".format(
                    lists, self.monitor_lists, whole, seconds))
            ptype, payload = got
            if ptype == vd.IMAGE:
                header = vd.FrameHeader(payload)
                if header.whole:
                    whole = True
        self.lists_before = self.monitor_lists

    def keepalive(self, seconds):
        self.session.seq += 1
        seq = self.session.seq
        self.dv.send(viewer.KEEP_ALIVE, "<seq>{}</seq>".format(seq))
        expected = "<OK/><SEQ>{}</SEQ>".format(seq).encode("ascii")
        start = time.monotonic()
        deadline = start + seconds
        while True:
            got = self.take(deadline)
            if got is None:
                raise Failure("no KeepAlive answer within {} s".format(seconds))
            if got == (viewer.KEEP_ALIVE, expected):
                return time.monotonic() - start

    def fill(self, seconds):
        deadline = time.monotonic() + seconds
        self.dv.auto_ack = False
        self.dv.acknowledge()
        acknowledged = self.dv.received
        self.dv.request_image(vd.RGB24)
        self.dv.resume()
        seed = 1
        with xscreen.Screen(self.display) as screen:
            while self.dv.received - acknowledged <= IMAGE_WINDOW:
                screen.put(screen.width, screen.height, xscreen.noise(screen.width, screen.height, seed))
                seed += 1
                if time.monotonic() >= deadline:
                    raise Failure("only {} bytes out".format(self.dv.received - acknowledged))
                self.take(min(deadline, time.monotonic() + 0.5))

    def drive(self, n):
        for i in range(n):
            self.dv.send_control([vd.control_record(i + 1, vd.MOUSE, flags=1, value=(i * 997) & 0xFFFF)])
            self.dv.request_image(vd.RGB24)

    def screen(self, seconds, size):
        deadline = time.monotonic() + seconds
        self.dv.auto_ack = True
        self.dv.acknowledge()
        self.dv.request_image(vd.RGB24)
        self.dv.resume()
        seen = []
        while True:
            got = self.take(deadline)
            if got is None:
                raise Failure("no whole {} frame within {} s; whole frames seen: {}".format(
                    size, seconds, ", ".join(seen[-5:]) or "none"))
            if got[0] == vd.IMAGE:
                header = vd.FrameHeader(got[1])
                if header.whole:
                    seen.append("{}x{}".format(header.width, header.height))
                    if seen[-1] == size:
                        self.lists_before = self.monitor_lists
                        return

    def steady(self, seconds, view, size):
        self.dv.auto_ack = True
        self.dv.acknowledge()
        start = time.monotonic()
        deadline = start + seconds
        while True:
            got = self.take(deadline)
            if got is None:
                return
            ptype, payload = got
            moved = None
            if ptype == SESSION_CHANGED:
                m = re.search(rb"<sessionid>(-?[0-9]+)</sessionid>", payload)
                if not m or int(m.group(1)) != view:
                    moved = "session changed: {!r}".format(payload)
            elif ptype == vd.IMAGE:
                header = vd.FrameHeader(payload)
                if header.whole and "{}x{}".format(header.width, header.height) != size:
                    moved = "a whole {}x{} frame".format(header.width, header.height)
            if moved:
                raise Failure("the link moved after {:.1f} s: {}".format(time.monotonic() - start, moved))

    def pressure(self, seconds, limit, clipboard):
        self.dv.auto_ack = True
        text = "x" * clipboard
        start = time.monotonic()
        deadline = start + seconds
        next_keepalive = start
        pending = {}  # KeepAlive sequence -> when it was sent
        slowest = 0.0
        moves = 0
        while time.monotonic() < deadline or pending:
            now = time.monotonic()
            late = [seq for seq, sent in pending.items() if now - sent > limit]
            if late:
                raise Failure("KeepAlive {} not answered within {} s (at {:.1f} s)".format(
                    late[0], limit, pending[late[0]] - start))
            if now >= next_keepalive and now < deadline:
                self.session.seq += 1
                pending[self.session.seq] = now
                self.dv.send(viewer.KEEP_ALIVE, "<seq>{}</seq>".format(self.session.seq))
                next_keepalive += 0.5
                for _ in range(50):
                    moves += 1
                    self.dv.send_control([vd.control_record(moves, vd.MOUSE, flags=1, value=moves & 0xFFFF)])
                self.dv.set_clipboard(text)
            got = self.take(min(next_keepalive, time.monotonic() + 0.05))
            if got is not None and got[0] == viewer.KEEP_ALIVE:
                m = re.search(rb"<SEQ>([0-9]+)</SEQ>", got[1])
                sent = pending.pop(int(m.group(1)), None) if m else None
                if sent is not None:
                    slowest = max(slowest, time.monotonic() - sent)
        return slowest

    def quiet(self, seconds):
        self.dv.auto_ack = True
        self.dv.acknowledge()
        deadline = time.monotonic() + seconds
        while True:
            got = self.take(deadline)
            if got is None:
                return True
            if got[0] == vd.IMAGE:
                return False


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--unique-id", required=True)
    parser.add_argument("--server-password", required=True)
    parser.add_argument("--gateway-port", type=int, required=True)
    parser.add_argument("--display", required=True)
    args = parser.parse_args(argv)
    sessions = {}
    count = 0
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        count += 1
        try:
            what = words[0]
            if what == "login":
                linked = Linked(args)
                sessions[len(sessions) + 1] = linked
                result = "session {} early-images: {}".format(len(sessions), linked.early_images)
            else:
                linked = sessions[int(words[1])]
                if what == "desktop":
                    linked.desktop(float(words[2]), new_list=words[3:] != ["any"])
                    result = "desktop"
                elif what == "keepalive":
                    result = "keepalive {:.2f}".format(linked.keepalive(float(words[2])))
                elif what == "fill":
                    linked.fill(float(words[2]))
                    result = "filled"
                elif what == "drive":
                    linked.drive(int(words[2]))
                    result = "driven"
                elif what == "screen":
                    linked.screen(float(words[2]), words[3])
                    result = "screen " + words[3]
                elif what == "steady":
                    linked.steady(float(words[2]), int(words[3]), words[4])
                    result = "steady"
                elif what == "pressure":
                    slowest = linked.pressure(float(words[2]), float(words[3]), int(words[4]))
                    result = "pressure slowest {:.2f}".format(slowest)
                elif what == "quiet":
                    result = "quiet {}".format(linked.quiet(float(words[2])))
                elif what == "close":
                    linked.session.close()
                    result = "closed"
                else:
                    raise Failure("unknown command " + what)
            print("done {} {}".format(count, result), flush=True)
        except Exception as e:  # noqa: BLE001 - reported as the command's failure
            print("FAILED {}: {}: {}".format(count, type(e).__name__, e), flush=True)
    for linked in sessions.values():
        try:
            linked.session.close()
        except OSError:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
