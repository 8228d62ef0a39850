#!/usr/bin/python3
"""Relay-gateway stand-in for tests (Python standard library only).

It speaks the gateway's side of the daemon's announcement lines, each ending
in CR LF:

    daemon -> gateway   "PING"                  answered with the ping reply
    daemon -> gateway   "SOPEN <id> <session>"  answered with the sopen reply
    gateway -> daemon   "200 WAIT"              keep-alive while no viewer
    gateway -> daemon   "200 CONNECTED"         a viewer is attached; from
                                                here on the link carries the
                                                viewer's bytes unchanged

Command line (all optional):
    --port N            main port to listen on (0, the default: a free port)
    --alt-port N        also listen on an alternative port (0: a free one)
    --viewer-port N     also listen for viewers (0: a free one); a viewer
                        that connects there is relayed to the most recent
                        waiting daemon connection
    --stall-main        the main port accepts nothing: connects to it hang
                        (a listener with a full backlog), as a silent
                        gateway port does
    --ping-reply T      reply to PING (default "200 OK")
    --sopen-reply T     reply to SOPEN (default "200 WAIT")
    --wait-interval S   send "200 WAIT" every S seconds while a connection
                        waits for a viewer (default 0: never)
    --on-accept close   close every daemon connection right after accepting

    A reply text may list several replies separated by "|": they are used in
    turn, the last one for ever after. The reply "-" means: stay silent.

Start-up output on stdout, one line each, before anything else:
    PORT <n>, then ALTPORT <n> and VIEWERPORT <n> when asked for, then READY.

Events on stdout (one line each, flushed), <c> numbers the daemon connections
from 1 in the order they were accepted:
    ACCEPT <c> main|alt          a daemon connected
    LINE <c> <text>              a line received from the daemon (no CR LF)
    SENT <c> <text>              a line sent to the daemon
    CONNECTED <c>                "200 CONNECTED" was sent on connection <c>
    DATA <c> <hex>               bytes from the daemon after "200 CONNECTED"
                                 (only when no viewer is relayed)
    VIEWER <c>                   a viewer is relayed over connection <c>
    CLOSED <c>                   connection <c> ended
    ERROR <text>                 a control command was not understood

Control commands on stdin, one per line (end of input stops the stand-in):
    set ping-reply T | set sopen-reply T | set wait-interval S
    set on-accept close|serve
    connect [hex]    send "200 CONNECTED" CR LF to the most recent waiting
                     connection, followed in the same write by the given
                     bytes (hex), as a viewer that talks at once would
    send T           send the line T CR LF on the most recent connection
    send-raw hex     send raw bytes on the most recent connection
    send-repeat N T  send the line T CR LF N times in one write on the most
                     recent connection; ends with "SENT <c> <T> x<N>"
    echo hex         after "200 CONNECTED": send these bytes to the daemon
    flood N R [hex]  attach N attack "viewers" to waiting connections, R a
                     second (0: as fast as the daemon offers connections),
                     each sending the given bytes (none: silent) and then
                     nothing; ends with "FLOOD <attached>"
    hold K S         keep K silent attack "viewers" attached for S seconds,
                     attaching a new one whenever the daemon closes one;
                     ends with "HOLD <attached>"
    stop-attack      ends a running flood or hold now
    close            close every daemon connection
    quit             stop
"""

import argparse
import select
import socket
import sys
import threading
import time

LOCK = threading.Lock()
# Waiting connections are handed out in the order they are asked for, so a
# viewer that comes during a flood gets the next one, as at the gateway.
CLAIMED = threading.Condition(LOCK)
OUT_LOCK = threading.Lock()
# Waiting connections are handed out in the order they are asked for, so a
# viewer that comes during a flood gets the next one, as at the gateway.
CLAIMED = threading.Condition(LOCK)


def emit(*parts):
    with OUT_LOCK:
        sys.stdout.write(" ".join(str(p) for p in parts) + "\n")
        sys.stdout.flush()


class Replies:
    """A list of replies used in turn; the last one repeats."""

    def __init__(self, listing):
        self.items = listing.split("|")
        self.index = 0

    def next(self):
        item = self.items[min(self.index, len(self.items) - 1)]
        self.index += 1
        return None if item == "-" else item


class State:
    def __init__(self, args):
        self.ping = Replies(args.ping_reply)
        self.sopen = Replies(args.sopen_reply)
        self.wait_interval = args.wait_interval
        self.close_on_accept = args.on_accept == "close"
        self.conns = []
        self.counter = 0
        self.tickets = []
        self.next_ticket = 0
        self.attack_stop = threading.Event()
        self.stopping = False


class Conn:
    def __init__(self, sock, number, which):
        self.sock = sock
        self.number = number
        self.which = which
        self.waiting = False      # SOPEN answered, no viewer yet
        self.claimable = False    # and the answer sent
        self.connected = False    # "200 CONNECTED" sent
        self.viewer = None
        self.closed = False
        self.send_lock = threading.Lock()

    def send(self, data):
        with self.send_lock:
            try:
                self.sock.sendall(data)
                return True
            except OSError:
                return False

    def send_line(self, text):
        if self.send((text + "\r\n").encode()):
            emit("SENT", self.number, text)

    def close(self):
        if not self.closed:
            self.closed = True
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.sock.close()


def serve_daemon(state, conn):
    buf = b""
    last_wait = time.monotonic()
    try:
        while not state.stopping and not conn.closed:
            r, _, _ = select.select([conn.sock], [], [], 0.1)
            if conn.waiting and not conn.connected and state.wait_interval > 0:
                if time.monotonic() - last_wait >= state.wait_interval:
                    conn.send_line("200 WAIT")
                    last_wait = time.monotonic()
            if not r:
                continue
            data = conn.sock.recv(65536)
            if not data:
                break
            if conn.connected:
                if conn.viewer is not None:
                    try:
                        conn.viewer.sendall(data)
                    except OSError:
                        break
                else:
                    emit("DATA", conn.number, data.hex())
                continue
            buf += data
            while b"\n" in buf:
                raw, buf = buf.split(b"\n", 1)
                line = raw.rstrip(b"\r").decode("latin-1")
                emit("LINE", conn.number, line)
                with LOCK:
                    if line.startswith("PING"):
                        reply = state.ping.next()
                    elif line.startswith("SOPEN"):
                        reply = state.sopen.next()
                        if reply is not None and reply.startswith("200 WAIT"):
                            conn.waiting = True
                            last_wait = time.monotonic()
                    else:
                        reply = None
                if reply is not None:
                    conn.send_line(reply)
                if conn.waiting and not conn.claimable:
                    # Only after the reply: "200 CONNECTED" must not overtake it.
                    with LOCK:
                        conn.claimable = True
                        CLAIMED.notify_all()
    except OSError:
        pass
    conn.close()
    if conn.viewer is not None:
        try:
            conn.viewer.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
    with LOCK:
        CLAIMED.notify_all()
    emit("CLOSED", conn.number)


def most_recent(state, waiting_only):
    with LOCK:
        for conn in reversed(state.conns):
            if conn.closed or conn.connected:
                continue
            if waiting_only and not conn.waiting:
                continue
            return conn
    return None


def claim(state, timeout, viewer=None):
    """The most recent waiting connection, taken for `viewer` in the order
    the claims came; None after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    with CLAIMED:
        ticket = state.next_ticket
        state.next_ticket += 1
        state.tickets.append(ticket)
        try:
            while True:
                if state.tickets[0] == ticket:
                    for conn in reversed(state.conns):
                        if conn.claimable and not conn.closed and not conn.connected:
                            conn.viewer = viewer
                            conn.connected = True
                            return conn
                left = deadline - time.monotonic()
                if left <= 0 or state.stopping:
                    return None
                CLAIMED.wait(min(left, 0.1))
        finally:
            state.tickets.remove(ticket)
            CLAIMED.notify_all()


def flood(state, count, rate, first_bytes):
    attached = 0
    start = time.monotonic()
    for i in range(count):
        if state.attack_stop.is_set():
            break
        if rate > 0:
            delay = start + i / rate - time.monotonic()
            if delay > 0:
                time.sleep(delay)
        conn = claim(state, 5.0)
        if conn is None:
            break
        hand_over(conn, first_bytes)
        attached += 1
    emit("FLOOD", attached)


def hold(state, count, seconds):
    attached = 0
    held = []
    end = time.monotonic() + seconds
    while time.monotonic() < end and not state.stopping and not state.attack_stop.is_set():
        held = [c for c in held if not c.closed]
        if len(held) >= count:
            time.sleep(0.01)
            continue
        conn = claim(state, max(0.0, min(1.0, end - time.monotonic())))
        if conn is not None:
            hand_over(conn, b"")
            held.append(conn)
            attached += 1
    emit("HOLD", attached)


def hand_over(conn, first_bytes, viewer=None):
    conn.viewer = viewer
    conn.connected = True
    if conn.send(b"200 CONNECTED\r\n" + first_bytes):
        emit("CONNECTED", conn.number)


def accept_daemons(state, listener, which):
    while not state.stopping:
        try:
            sock, _ = listener.accept()
        except OSError:
            return
        # "200 CONNECTED" right after "200 WAIT" must not wait for the
        # daemon's delayed acknowledgement.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with LOCK:
            state.counter += 1
            conn = Conn(sock, state.counter, which)
            state.conns.append(conn)
            close_now = state.close_on_accept
        emit("ACCEPT", conn.number, which)
        if close_now:
            conn.close()
            emit("CLOSED", conn.number)
            continue
        threading.Thread(target=serve_daemon, args=(state, conn), daemon=True).start()


def relay_viewer(state, viewer):
    # Take what the viewer sends at once, so that it travels in the same
    # write as "200 CONNECTED".
    first = b""
    r, _, _ = select.select([viewer], [], [], 0.2)
    if r:
        first = viewer.recv(65536)
    conn = claim(state, 5.0, viewer)
    if conn is None:
        viewer.close()
        emit("ERROR", "no waiting connection for a viewer")
        return
    emit("VIEWER", conn.number)
    hand_over(conn, first, viewer)
    try:
        while not conn.closed:
            r, _, _ = select.select([viewer], [], [], 0.1)
            if not r:
                continue
            data = viewer.recv(65536)
            if not data or not conn.send(data):
                break
    except OSError:
        pass
    conn.close()
    viewer.close()


def accept_viewers(state, listener):
    while not state.stopping:
        try:
            viewer, _ = listener.accept()
        except OSError:
            return
        # The daemon's small packets reach the viewer as they come, as at the
        # gateway: without this, one after an unacknowledged other waits for
        # the viewer's delayed acknowledgement (about 40 ms).
        viewer.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=relay_viewer, args=(state, viewer), daemon=True).start()


def listen(port, backlog=16):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(backlog)
    return s


def stalled_listener(port):
    # A backlog of 0 holds one pending connection; with it filled by our own
    # connect, the kernel drops further SYNs and their connects hang.
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", port))
    s.listen(0)
    filler = socket.create_connection(("127.0.0.1", s.getsockname()[1]))
    return s, filler


def control(state, line):
    cmd, _, arg = line.strip().partition(" ")
    if cmd == "set":
        key, _, value = arg.partition(" ")
        with LOCK:
            if key == "ping-reply":
                state.ping = Replies(value)
            elif key == "sopen-reply":
                state.sopen = Replies(value)
            elif key == "wait-interval":
                state.wait_interval = float(value)
            elif key == "on-accept":
                state.close_on_accept = value == "close"
            else:
                emit("ERROR", "unknown setting", key)
    elif cmd == "connect":
        conn = most_recent(state, waiting_only=True)
        if conn is None:
            emit("ERROR", "no waiting connection")
        else:
            hand_over(conn, bytes.fromhex(arg))
    elif cmd == "send-repeat":
        count, _, text = arg.partition(" ")
        with LOCK:
            live = [c for c in state.conns if not c.closed]
        if not live:
            emit("ERROR", "no connection")
        elif live[-1].send((text + "\r\n").encode() * int(count)):
            emit("SENT", live[-1].number, "{} x{}".format(text, count))
    elif cmd in ("send", "send-raw"):
        with LOCK:
            live = [c for c in state.conns if not c.closed]
        if not live:
            emit("ERROR", "no connection")
        elif cmd == "send":
            live[-1].send_line(arg)
        else:
            live[-1].send(bytes.fromhex(arg))
    elif cmd == "echo":
        with LOCK:
            live = [c for c in state.conns if not c.closed and c.connected]
        if live:
            live[-1].send(bytes.fromhex(arg))
        else:
            emit("ERROR", "no connected connection")
    elif cmd == "stop-attack":
        state.attack_stop.set()
    elif cmd == "flood":
        state.attack_stop.clear()
        parts = arg.split()
        first = bytes.fromhex(parts[2]) if len(parts) > 2 else b""
        threading.Thread(target=flood, args=(state, int(parts[0]), float(parts[1]), first), daemon=True).start()
    elif cmd == "hold":
        state.attack_stop.clear()
        parts = arg.split()
        threading.Thread(target=hold, args=(state, int(parts[0]), float(parts[1])), daemon=True).start()
    elif cmd == "close":
        with LOCK:
            conns = list(state.conns)
        for c in conns:
            c.close()
    elif cmd == "quit":
        return False
    elif cmd:
        emit("ERROR", "unknown command", cmd)
    return True


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--alt-port", type=int)
    p.add_argument("--viewer-port", type=int)
    p.add_argument("--stall-main", action="store_true")
    p.add_argument("--ping-reply", default="200 OK")
    p.add_argument("--sopen-reply", default="200 WAIT")
    p.add_argument("--wait-interval", type=float, default=0)
    p.add_argument("--on-accept", choices=("close", "serve"), default="serve")
    args = p.parse_args()

    state = State(args)
    keep = []
    if args.stall_main:
        main_sock, filler = stalled_listener(args.port)
        keep.append(filler)
    else:
        main_sock = listen(args.port)
        threading.Thread(target=accept_daemons, args=(state, main_sock, "main"), daemon=True).start()
    keep.append(main_sock)
    emit("PORT", main_sock.getsockname()[1])
    if args.alt_port is not None:
        alt = listen(args.alt_port)
        keep.append(alt)
        threading.Thread(target=accept_daemons, args=(state, alt, "alt"), daemon=True).start()
        emit("ALTPORT", alt.getsockname()[1])
    if args.viewer_port is not None:
        vs = listen(args.viewer_port)
        keep.append(vs)
        threading.Thread(target=accept_viewers, args=(state, vs), daemon=True).start()
        emit("VIEWERPORT", vs.getsockname()[1])
    emit("READY")

    for line in sys.stdin:
        if not control(state, line):
            break
    state.stopping = True
    for c in list(state.conns):
        c.close()
    for s in keep:
        s.close()


if __name__ == "__main__":
    main()
