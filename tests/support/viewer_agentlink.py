#!/usr/bin/env python3
"""Viewer side of the daemon's agent link, on top of the test viewer
(viewer.py) and its session helper (viewer_shell.py).

    viewer_agentlink.py --unique-id ID --server-password PW --gateway-port N

Establishes a session with the whole handshake and waits for the monitor
list (packet 0x53) that the daemon asks the session's agent for after
ClientReady. Prints "monitors: TEXT" and exits 0, or prints
"FAILED: why" and exits 1.
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import viewer_shell  # noqa: E402

MONITOR_INFO = 0x53


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--unique-id", required=True)
    parser.add_argument("--server-password", required=True)
    parser.add_argument("--gateway-port", type=int, required=True)
    parser.add_argument("--timeout", type=float, default=30.0)
    args = parser.parse_args(argv)
    began = time.monotonic()
    deadline = began + args.timeout
    text = None
    try:
        # A session bound before the daemon's sessions map knew the agent
        # has no agent link: a later session gets one.
        while text is None:
            session = viewer_shell.Session(args)
            try:
                text = session.wait_for(MONITOR_INFO, timeout=min(8.0, max(deadline - time.monotonic(), 1.0)),
                                        what="monitor list")
            except viewer_shell.Failure:
                if time.monotonic() >= deadline:
                    raise
            finally:
                session.close()
    except Exception as e:  # noqa: BLE001 - reported as the run's one failure
        print("FAILED: {}: {}".format(type(e).__name__, e), flush=True)
        return 1
    print("monitors: {}".format(text.decode("latin-1").replace("\n", " ")), flush=True)
    print("after {:.1f} s".format(time.monotonic() - began), flush=True)
    return 0

if __name__ == "__main__":
    sys.exit(main())
