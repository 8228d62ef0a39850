#!/usr/bin/python3
"""Viewers for the daemon's load and hostile-input tests, built on viewer.py.

    viewer_load.py hold --server-password PW (--port N | --unique-id ID)
        One viewer through the whole handshake (Enhanced II, ECDH, AES-256);
        prints "ready" once ClientReady is answered, then sends a KeepAlive a
        second until its standard input ends, and prints "closed". A refusal
        prints "FAILED <step>: <reply>" and exits 1.

The load benchmark's client is bench_load_client (bench/load_client.cpp):
these Python viewers cost more CPU per handshake than the daemon does.

Exit status 0 on success, 1 on a failure, 2 on bad arguments.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import viewer  # noqa: E402


def run_handshake(v, server_password):
    v.hello()
    v.auth_stage1(server_password, 2, "enhanced2", "desktop")
    v.auth_stage2(aes=True, ecdh=True, key_size=256, tags=True)
    v.login("none", "", "")
    v.client_ready()


def hold(args):
    port = args.port
    if port is None:
        port = viewer.discover(args.unique_id, udp_port=args.udp_port, timeout=args.timeout)
    v = viewer.Viewer.connect("127.0.0.1", port, args.timeout)
    try:
        run_handshake(v, args.server_password)
        print("ready", flush=True)
        seq = 0
        import select
        while True:
            readable, _, _ = select.select([sys.stdin], [], [], 1.0)
            if readable and not sys.stdin.readline():
                break
            seq += 1
            v.keepalive(seq)
    finally:
        v.close()
    print("closed", flush=True)
    return 0


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    h = sub.add_parser("hold")
    h.add_argument("--port", type=int)
    h.add_argument("--unique-id")
    h.add_argument("--udp-port", type=int, default=None)
    h.add_argument("--server-password", required=True)
    h.add_argument("--timeout", type=float, default=10.0)
    args = parser.parse_args()
    if args.command == "hold" and args.port is None and not args.unique_id:
        parser.error("hold needs --port or --unique-id")
    try:
        return hold(args)
    except viewer.Refused as e:
        print("FAILED {}: {}".format(e.step, e.reply), flush=True)
    except viewer.ProtocolError as e:
        print("FAILED protocol: {}".format(e), flush=True)
    except OSError as e:
        print("FAILED network: {}".format(e), flush=True)
    return 1


if __name__ == "__main__":
    sys.exit(main())
