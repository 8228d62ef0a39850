#!/usr/bin/python3
"""Viewers for the daemon's load and hostile-input tests, built on viewer.py.

    viewer_load.py hold --server-password PW (--port N | --unique-id ID)
        One viewer through the whole handshake (Enhanced II, ECDH, AES-256);
        prints "ready" once ClientReady is answered, then sends a KeepAlive a
        second until its standard input ends, and prints "closed". A refusal
        prints "FAILED <step>: <reply>" and exits 1.

    viewer_load.py bench --server-password PW --unique-id ID
                         [--workers 1] [--seconds 10] [--udp-port N]
        Workers in parallel processes, each running direct handshakes in a
        loop (discovery, connect, whole handshake, close) for the given time.
        Prints one JSON line: handshakes done, failures, handshakes per
        second, and the median and 95th percentile of the time from the
        ClientReady reply to the last information packet after it (ms).

Exit status 0 on success, 1 on a failure, 2 on bad arguments.
"""

import argparse
import json
import multiprocessing
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import viewer  # noqa: E402

# What the daemon sends right after its ClientReady reply: two hidden
# system-information packets and two information texts.
PACKETS_AFTER_CLIENT_READY = 4


def run_handshake(v, server_password):
    v.hello()
    v.auth_stage1(server_password, 2, "enhanced2", "desktop")
    v.auth_stage2(aes=True, ecdh=True, key_size=256, tags=True)
    v.login("none", "", "")
    v.client_ready()


def after_ready_latency(v):
    """Seconds from now (just after the ClientReady reply) until the last
    packet the daemon sends after it has arrived."""
    start = time.monotonic()
    seen = sum(1 for t, _ in v.others)
    while seen < PACKETS_AFTER_CLIENT_READY:
        frame = v.recv_frame()
        v.others.append(v.decoder.decode(v.decoder.read(frame)))
        seen += 1
    return time.monotonic() - start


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


def bench_worker(args, deadline, queue):
    done = failures = 0
    latencies = []
    while time.monotonic() < deadline:
        try:
            port = viewer.discover(args.unique_id, udp_port=args.udp_port, timeout=5.0)
            v = viewer.Viewer.connect("127.0.0.1", port, 10.0)
            try:
                run_handshake(v, args.server_password)
                latencies.append(after_ready_latency(v))
            finally:
                v.close()
            done += 1
        except (viewer.Refused, viewer.ProtocolError, OSError):
            failures += 1
            time.sleep(0.05)
    queue.put((done, failures, latencies))


def bench(args):
    queue = multiprocessing.Queue()
    start = time.monotonic()
    deadline = start + args.seconds
    workers = [multiprocessing.Process(target=bench_worker, args=(args, deadline, queue))
               for _ in range(args.workers)]
    for w in workers:
        w.start()
    results = [queue.get() for _ in workers]
    for w in workers:
        w.join()
    elapsed = time.monotonic() - start
    done = sum(r[0] for r in results)
    failures = sum(r[1] for r in results)
    latencies = sorted(x for r in results for x in r[2])
    summary = {
        "workers": args.workers,
        "handshakes": done,
        "failures": failures,
        "handshakes_per_second": round(done / elapsed, 2),
        "after_ready_ms_median": round(statistics.median(latencies) * 1000, 2) if latencies else None,
        "after_ready_ms_p95": round(latencies[int(len(latencies) * 0.95) - 1] * 1000, 2) if latencies else None,
    }
    print(json.dumps(summary), flush=True)
    return 0 if done > 0 else 1


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    h = sub.add_parser("hold")
    h.add_argument("--port", type=int)
    h.add_argument("--unique-id")
    h.add_argument("--udp-port", type=int, default=None)
    h.add_argument("--server-password", required=True)
    h.add_argument("--timeout", type=float, default=10.0)
    b = sub.add_parser("bench")
    b.add_argument("--unique-id", required=True)
    b.add_argument("--udp-port", type=int, default=None)
    b.add_argument("--server-password", required=True)
    b.add_argument("--workers", type=int, default=1)
    b.add_argument("--seconds", type=float, default=10.0)
    args = parser.parse_args()
    if args.command == "hold" and args.port is None and not args.unique_id:
        parser.error("hold needs --port or --unique-id")
    try:
        return hold(args) if args.command == "hold" else bench(args)
    except viewer.Refused as e:
        print("FAILED {}: {}".format(e.step, e.reply), flush=True)
    except viewer.ProtocolError as e:
        print("FAILED protocol: {}".format(e), flush=True)
    except OSError as e:
        print("FAILED network: {}".format(e), flush=True)
    return 1


if __name__ == "__main__":
    sys.exit(main())
