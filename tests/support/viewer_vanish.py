#!/usr/bin/env python3
"""Viewers that vanish or freeze after ClientReady, for the black-box test
of the viewer sockets' keep-alive and user time-out. Runs as root inside
the test's sandbox (it makes a network namespace and a veth pair there).

    viewer_vanish.py --unique-id ID --server-password PW [--deadline S]

Viewer A reaches the daemon over a veth pair from a network namespace of
its own, viewer B over loopback; both reach ClientReady. B asks for a
shell printing without end and never reads again (its receive window
closes, as a frozen viewer program's does); A's link goes down, so that its packets are dropped
without a FIN or an RST. Every 2 s a third viewer tries to log in until
the daemon serves it (one stale session has ended), then a fourth, until
the other has ended too, or the deadline passes. Prints "ok vanish (N s
...)" with the seconds from the link going down to the fourth viewer's
ClientReady, or "FAILED vanish: why". Exit status 0
on success, 77 when the namespace or the veth pair cannot be made here.

    viewer_vanish.py hold --host H --unique-id ID --server-password PW

(used by the above inside the namespace): one viewer that logs in at H,
prints "READY" and then holds its connection without a word.
"""

import argparse
import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import viewer  # noqa: E402
import viewer_shell  # noqa: E402

NETNS = "vlmvanish"
DAEMON_SIDE = ("vlmvd", "10.77.0.1")
VIEWER_SIDE = ("vlmvv", "10.77.0.2")


def login(host, args):
    port = viewer.discover(args.unique_id, host, None, 5.0)
    v = viewer.Viewer.connect(host, port, 15.0)
    v.handshake(args.server_password, aes=True, ecdh=True)
    return v


def hold(args):
    v = login(args.host, args)
    print("READY", flush=True)
    while True:
        time.sleep(60)
    v.close()


def login_by(deadline, args):
    """A viewer that reaches ClientReady at 127.0.0.1, tried every 2 s until
    the deadline while the daemon refuses it as one session too many; the
    viewer and the count of refusals."""
    refused = 0
    while True:
        try:
            return login("127.0.0.1", args), refused
        except (viewer.Refused, viewer.ProtocolError, OSError) as e:
            if isinstance(e, viewer.Refused) and "TOO_MANY_SESSIONS" not in e.reply:
                raise
            refused += 1
            viewer_shell.check(time.monotonic() < deadline, "still refused after {} attempts".format(refused))
            time.sleep(2)


def ip(*words):
    subprocess.run(("ip",) + words, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_link():
    ip("netns", "add", NETNS)
    ip("link", "add", DAEMON_SIDE[0], "type", "veth", "peer", "name", VIEWER_SIDE[0], "netns", NETNS)
    ip("addr", "add", DAEMON_SIDE[1] + "/24", "dev", DAEMON_SIDE[0])
    ip("link", "set", DAEMON_SIDE[0], "up")
    ip("-n", NETNS, "addr", "add", VIEWER_SIDE[1] + "/24", "dev", VIEWER_SIDE[0])
    ip("-n", NETNS, "link", "set", VIEWER_SIDE[0], "up")
    ip("-n", NETNS, "link", "set", "lo", "up")


def vanish(args):
    try:
        make_link()
    except (OSError, subprocess.CalledProcessError) as e:
        print("SKIP vanish: no network namespace or veth pair here: {}".format(e), flush=True)
        return 77
    a = None
    b = None
    try:
        a = subprocess.Popen(["ip", "netns", "exec", NETNS, sys.executable, os.path.abspath(__file__), "hold",
                              "--host", DAEMON_SIDE[1], "--unique-id", args.unique_id,
                              "--server-password", args.server_password],
                             stdout=subprocess.PIPE, text=True)
        line = a.stdout.readline()
        viewer_shell.check(line.strip() == "READY", "viewer A did not log in: {!r}".format(line))

        b = login("127.0.0.1", args)
        # A small buffer closes B's window soon once it stops reading.
        b.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
        b.send(viewer_shell.SHELL_OPEN, "<magicid>1</magicid>")
        b.recv(viewer_shell.SHELL_OPEN)
        b.send(viewer_shell.SHELL_DATA, "<magicid>1</magicid><cmd>base64 -w 76 /dev/urandom\n</cmd>")

        # No FIN, no RST: A's packets go nowhere from now on.
        ip("-n", NETNS, "link", "set", VIEWER_SIDE[0], "down")
        down = time.monotonic()
        deadline = down + args.deadline
        # Two ready sessions refuse a third: the third is served once one of
        # them has ended, and stays; a fourth once the other has ended too.
        third, refused_third = login_by(deadline, args)
        fourth, refused_fourth = login_by(deadline, args)
        viewer_shell.check(refused_third > 0, "the third viewer was served while the two sessions still stood")
        print("ok vanish ({:.0f} s; third served after {} refusals, fourth after {} more)".format(
            time.monotonic() - down, refused_third, refused_fourth), flush=True)
        third.close()
        fourth.close()
        return 0
    except Exception as e:  # noqa: BLE001 - one report for the whole row
        print("FAILED vanish: {}: {}".format(type(e).__name__, e), flush=True)
        return 1
    finally:
        if b is not None:
            b.close()
        if a is not None:
            a.kill()
            a.wait()
        subprocess.run(["ip", "netns", "del", NETNS], stderr=subprocess.DEVNULL)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("mode", nargs="?", default="vanish", choices=["vanish", "hold"])
    parser.add_argument("--unique-id", required=True)
    parser.add_argument("--server-password", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--deadline", type=float, default=180.0)
    args = parser.parse_args(argv)
    if args.mode == "hold":
        return hold(args)
    return vanish(args)


if __name__ == "__main__":
    sys.exit(main())
