#!/usr/bin/env python3
"""Viewer-side steps for the remote shell, the system command packet and
the TCP tunnels, on top of the test viewer (viewer.py).

    viewer_shell.py --unique-id ID --server-password PW [--daemon-pid N] STEP...

Each step runs on a session of its own, established with the whole
handshake, and prints "ok STEP" or "FAILED STEP: why". The exit status is
0 when every step passed. Steps: see STEPS at the end.
"""

import argparse
import os
import pwd
import select
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import viewer  # noqa: E402

SYS_CMD = 0x8
TUNNEL_OPEN = 0x100
TUNNEL_DATA = 0x102
TUNNEL_CLOSE = 0x103
TUNNEL_QUERY = 0x104
SHELL_OPEN = 0x110
SHELL_ERROR = 0x111
SHELL_DATA = 0x112
SHELL_CLOSE = 0x113

TUNNEL_SIGNATURE = 0x01004142
MARKER = b"\xfe"


class Failure(Exception):
    pass


def check(condition, text):
    if not condition:
        raise Failure(text)


def xml_escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def element(payload, name):
    """Text between the first <name> and the last </name>; None when absent."""
    start = payload.find(b"<" + name + b">")
    end = payload.rfind(b"</" + name + b">")
    if start < 0 or end < start:
        return None
    return payload[start + len(name) + 2:end]


def tunnel_record(tunnel_id, data, signature=TUNNEL_SIGNATURE, id_length=None, data_length=None):
    tid = tunnel_id.encode("latin-1")
    return struct.pack("<IIII", signature, 0, len(tid) if id_length is None else id_length,
                       len(data) if data_length is None else data_length) + tid + data


def parse_tunnel_record(payload):
    signature, _, id_length, data_length = struct.unpack_from("<IIII", payload)
    check(signature == TUNNEL_SIGNATURE, "tunnel record with signature {:#x}".format(signature))
    tid = payload[16:16 + id_length].decode("latin-1")
    data = payload[16 + id_length:]
    check(len(data) == data_length, "tunnel record says {} bytes, holds {}".format(data_length, len(data)))
    return tid, data


class Session:
    """One established viewer session with an inbox of received packets."""

    def __init__(self, args):
        if args.gateway_port:
            self.v = self._through_gateway(args)
        else:
            port = viewer.discover(args.unique_id, "127.0.0.1", None, 5.0)
            self.v = viewer.Viewer.connect("127.0.0.1", port, 15.0)
            self.v.handshake(args.server_password, aes=True, ecdh=True)
        self.inbox = []
        self.seq = 0
        self.output = {}

    @staticmethod
    def _through_gateway(args):
        """The gateway stand-in turns a viewer away while the daemon has no
        connection waiting (it announces a new one after each hand-over),
        and the daemon refuses a session while it still counts two earlier
        ones whose end it has not seen yet: try again until it works."""
        deadline = time.monotonic() + 30
        while True:
            v = viewer.Viewer.connect("127.0.0.1", args.gateway_port, 15.0)
            try:
                password = getattr(args, "password", None)
                v.handshake(args.server_password, aes=True, ecdh=True, auth="pass" if password else "none",
                            password=password or "")
                return v
            except (viewer.ProtocolError, viewer.Refused, OSError) as e:
                v.close()
                if isinstance(e, viewer.Refused) and "TOO_MANY_SESSIONS" not in e.reply:
                    raise
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)

    def close(self):
        self.v.close()

    def send(self, ptype, payload):
        self.v.send(ptype, payload)

    def pump(self, timeout):
        """Takes one packet into the inbox; False when none came in time."""
        ready, _, _ = select.select([self.v.sock], [], [], max(timeout, 0))
        if not ready:
            return False
        frame = self.v.recv_frame()
        ptype, payload = self.v.decoder.decode(self.v.decoder.read(frame, True))
        if ptype == SHELL_DATA:
            tid = element(payload, b"magicid")
            data = element(payload, b"data")
            if tid is not None and data is not None:
                self.output.setdefault(tid, bytearray()).extend(data)
        self.inbox.append((ptype, payload))
        return True

    def wait_for(self, ptype, pred=lambda p: True, timeout=10.0, what=None):
        deadline = time.monotonic() + timeout
        while True:
            for i, (t, p) in enumerate(self.inbox):
                if t == ptype and pred(p):
                    del self.inbox[i]
                    return p
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not self.pump(remaining):
                if time.monotonic() >= deadline:
                    raise Failure("no {} packet {:#x} within {} s".format(what or "matching", ptype, timeout))

    def none_of(self, ptype, pred=lambda p: True):
        return not any(t == ptype and pred(p) for t, p in self.inbox)

    def keepalive(self):
        self.seq += 1
        self.send(viewer.KEEP_ALIVE, "<seq>{}</seq>".format(self.seq))
        expected = "<OK/><SEQ>{}</SEQ>".format(self.seq).encode("ascii")
        self.wait_for(viewer.KEEP_ALIVE, lambda p: p == expected, 10.0, "keepalive answer")

    # -- shell --

    def shell_open(self, sid):
        self.send(SHELL_OPEN, "<magicid>{}</magicid>".format(sid))
        answer = "<magicid>{}</magicid><shelltype>normal</shelltype>".format(sid).encode()
        self.wait_for(SHELL_OPEN, lambda p: p == answer, 10.0, "open answer")

    def cmd(self, sid, line):
        self.send(SHELL_DATA, "<magicid>{}</magicid><cmd>{}</cmd>".format(sid, xml_escape(line)))

    def out(self, sid):
        return bytes(self.output.get(str(sid).encode(), b""))

    def wait_output(self, sid, text, timeout=10.0, start=0):
        """Waits until the output of shell sid from `start` on holds text;
        returns the position behind it."""
        text = text.encode("latin-1") if isinstance(text, str) else text
        deadline = time.monotonic() + timeout
        while True:
            at = self.out(sid).find(text, start)
            if at >= 0:
                return at + len(text)
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise Failure("shell {} output lacks {!r}; it holds {!r}".format(sid, text, self.out(sid)[-400:]))
            self.pump(remaining)


def root_prompt():
    return "\n\nroot@{}:{}$".format(socket.gethostname(), pwd.getpwuid(0).pw_dir)


# -- shell steps --

def step_shell_prompt_and_output(args):
    s = Session(args)
    try:
        s.shell_open(7)
        pos = s.wait_output(7, root_prompt())
        check(MARKER not in s.out(7) and b"VLM-PROMPT" not in s.out(7), "markers reached the viewer")
        s.cmd(7, "echo hello-$((6*7))\n")
        # The echo comes first, unexpanded, then the shell's output.
        pos = s.wait_output(7, "echo hello-$((6*7))\n", start=pos)
        pos = s.wait_output(7, "hello-42\n", start=pos)
        pos = s.wait_output(7, root_prompt(), start=pos)
        # Output with markup characters arrives escaped; the command's own
        # entities are unescaped exactly once ("&amp;lt;" is "&lt;").
        s.cmd(7, "printf '%s\\n' '<b>&' '&lt;x'\n")
        pos = s.wait_output(7, "&lt;b&gt;&amp;\n&amp;lt;x\n", start=pos)
        pos = s.wait_output(7, root_prompt(), start=pos)
        check(b"VLM-PROMPT" not in s.out(7), "markers reached the viewer")
        # A data packet for another id is answered with error 0.
        s.send(SHELL_DATA, "<magicid>8</magicid><cmd>ls\n</cmd>")
        err = s.wait_for(SHELL_ERROR, timeout=10.0, what="shell error")
        check(err == b"<magicid>7</magicid><error>0</error><errormsg>Shell not running or wrong shell id</errormsg>",
              "error reply {!r}".format(err))
        s.send(SHELL_CLOSE, "<magicid>(null)</magicid>")
        s.cmd(7, "echo still-$((1+1))\n")
        s.wait_output(7, "still-2\n", start=pos)
        s.send(SHELL_CLOSE, "<magicid>7</magicid>")
        s.keepalive()
        s.cmd(7, "echo closed\n")
        s.wait_for(SHELL_ERROR, lambda p: b"<error>0</error>" in p, 10.0, "error after close")
    finally:
        s.close()


def step_shell_ctrlc_and_exit(args):
    s = Session(args)
    try:
        s.shell_open(7)
        pos = s.wait_output(7, root_prompt())
        s.cmd(7, "echo started; sleep 100; echo after-sleep\n")
        pos = s.wait_output(7, "started\n", start=pos)
        # The break may come before sleep has started: ask again until the
        # prompt shows that the command line has ended.
        began = time.monotonic()
        while True:
            s.send(SHELL_DATA, "<magicid>7</magicid><ctrlc></ctrlc>")
            try:
                pos = s.wait_output(7, root_prompt(), timeout=1.0, start=pos)
                break
            except Failure:
                check(time.monotonic() - began < 15, "ctrl-c did not end sleep 100")
        check(time.monotonic() - began < 30, "sleep was not interrupted")
        s.cmd(7, "echo alive-$((2+1))\n")
        pos = s.wait_output(7, "alive-3\n", start=pos)
        s.cmd(7, "exit\n")
        restart = b"<shelltype>normal</shelltype><magicid>7</magicid>"
        s.wait_for(SHELL_OPEN, lambda p: p == restart, 10.0, "restart form")
        pos = s.wait_output(7, root_prompt(), start=pos)
        s.cmd(7, "echo reborn-$((2+2))\n")
        s.wait_output(7, "reborn-4\n", start=pos)
    finally:
        s.close()


def step_shell_script(args):
    s = Session(args)
    try:
        s.shell_open(7)
        pos = s.wait_output(7, root_prompt())
        script = 'echo "script-ran <&>"\nstat -c "mode=%a owner=%U" "$0"\necho "path=$0"\n'
        s.send(SHELL_DATA, "<magicid>7</magicid><script><data>{}</data></script>".format(xml_escape(script)))
        pos = s.wait_output(7, "Executing custom script as: '", start=pos)
        pos = s.wait_output(7, "script-ran &lt;&amp;&gt;\n", start=pos)
        pos = s.wait_output(7, "mode=700 owner=root\n", start=pos)
        end = s.wait_output(7, "\n", start=s.wait_output(7, "path=", start=pos))
        path = s.out(7)[s.wait_output(7, "path=", start=pos):end - 1].decode()
        s.wait_output(7, root_prompt(), start=end)
        check(os.path.dirname(path) == "/var/tmp" and os.path.basename(path).startswith("script"),
              "script file name {}".format(path))
        check(not os.path.exists(path), "script file {} left behind".format(path))
        # A script that fails leaves no file either.
        s.send(SHELL_DATA, "<magicid>7</magicid><script><data>{}</data></script>".format(
            xml_escape('echo "failing-at=$0"\nexit 4\n')))
        start = s.wait_output(7, "failing-at=", start=end)
        end = s.wait_output(7, "\n", start=start)
        path = s.out(7)[start:end - 1].decode()
        s.wait_output(7, root_prompt(), start=end)
        check(not os.path.exists(path), "failed script file {} left behind".format(path))
    finally:
        s.close()


def step_shell_second_open(args):
    s = Session(args)
    try:
        s.shell_open(7)
        pos = s.wait_output(7, root_prompt())
        s.cmd(7, "echo busy-$((1+4)); sleep 100\n")
        s.wait_output(7, "busy-5\n", start=pos)
        # A second open ends the first shell (and its sleep) at once.
        began = time.monotonic()
        s.shell_open(9)
        s.keepalive()
        check(time.monotonic() - began < 10, "the second open waited for the first shell")
        s.wait_output(9, root_prompt())
        s.cmd(7, "echo old\n")
        s.wait_for(SHELL_ERROR, lambda p: b"<error>0</error>" in p, 10.0, "error for the old id")
        s.cmd(9, "echo new-$((3+3))\n")
        s.wait_output(9, "new-6\n")
    finally:
        s.close()


def wait_for_shell_count(pid, n, what):
    deadline = time.monotonic() + 10
    while len(shell_children(pid)) != n:
        check(time.monotonic() < deadline, what)
        time.sleep(0.05)


def step_shell_two_sessions(args):
    # The shells of earlier steps end with their connections.
    wait_for_shell_count(args.daemon_pid, 0, "shells of closed sessions still run")
    first = Session(args)
    second = Session(args)
    try:
        first.shell_open(1)
        second.shell_open(2)
        first.wait_output(1, root_prompt())
        pos = second.wait_output(2, root_prompt())
        check(len(shell_children(args.daemon_pid)) == 2, "not two shells")
        first.close()
        # The first shell ends with its connection; the second goes on.
        wait_for_shell_count(args.daemon_pid, 1, "the first session's shell outlived its connection")
        second.cmd(2, "echo second-$((3+4))\n")
        second.wait_output(2, "second-7\n", start=pos)
        second.keepalive()
    finally:
        first.close()
        second.close()


def shell_children(pid):
    """The daemon's bash children: its shells."""
    children = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/{}/stat".format(entry)) as f:
                stat_line = f.read()
        except OSError:
            continue
        # The command name is in parentheses and may hold spaces.
        name = stat_line[stat_line.find("(") + 1:stat_line.rfind(")")]
        fields = stat_line[stat_line.rfind(")") + 2:].split()
        if name == "bash" and int(fields[1]) == pid and fields[0] != "Z":
            children.append(int(entry))
    return children


def rss_kib(pid):
    with open("/proc/{}/status".format(pid)) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise Failure("no VmRSS for {}".format(pid))


def step_shell_yes_slow_viewer(args):
    check(args.daemon_pid, "--daemon-pid needed")
    s = Session(args)
    try:
        s.shell_open(7)
        s.wait_output(7, root_prompt())
        before = rss_kib(args.daemon_pid)
        # Like yes, but hardly compressible, so that every byte the daemon
        # keeps shows in its memory.
        s.cmd(7, "base64 -w 76 /dev/urandom\n")
        # The viewer reads nothing for a while: the daemon may hold its send
        # queue's worth, no more.
        peak = before
        for _ in range(30):
            time.sleep(0.1)
            peak = max(peak, rss_kib(args.daemon_pid))
        check(not args.rss_limit_kib or peak - before < args.rss_limit_kib,
              "daemon grew by {} KiB while the viewer did not read".format(peak - before))
        # It goes on once the viewer reads again. The daemon paces what it
        # sends (768 kB/s unless configured), so 4 MiB take 5.5 s at best;
        # the deadline is a bound for a loaded machine, not a speed.
        got = 0
        deadline = time.monotonic() + 40
        while got < 4 * 1024 * 1024 and time.monotonic() < deadline:
            if s.pump(1.0):
                got = len(s.out(7))
        check(got >= 4 * 1024 * 1024, "only {} bytes of output".format(got))
        print("yes: peak growth {} KiB".format(peak - before), flush=True)
    finally:
        s.close()


# -- system commands --

def sys_cmd_record(command_id, flag, extra=None, size_field=None):
    head = struct.pack("<IB3xI", command_id, flag, 0)
    if extra is not None:
        head += struct.pack("<I", len(extra) if size_field is None else size_field) + extra
    crc = viewer.range_checksum(head, [(8, 12)])
    return head[:8] + struct.pack("<I", crc) + head[12:]


def step_sys_commands(args):
    s = Session(args)
    try:
        cases = [
            sys_cmd_record(1, 0),                        # reboot
            sys_cmd_record(1, 1),                        # reboot -f
            sys_cmd_record(2, 1),                        # forced power-off
            sys_cmd_record(2, 0),                        # shutdown -h now
            sys_cmd_record(12, 0),                       # reboot, forced anyway
            sys_cmd_record(13, 1),                       # reboot, never forced
            sys_cmd_record(10, 0),                       # lock
            sys_cmd_record(3, 0),                        # known, not carried out
            sys_cmd_record(20, 0),                       # unknown
            sys_cmd_record(5, 0, b"data"),               # extended form
            sys_cmd_record(1, 0, b"data", size_field=5),  # wrong data size
            sys_cmd_record(1, 0, b"data", size_field=0xFFFFFFF4),  # wraps in 32 bits
            sys_cmd_record(1, 0)[:11],                   # too short
            sys_cmd_record(1, 0) + b"\0\0",              # 14 bytes
            sys_cmd_record(1, 0)[:8] + b"\0\0\0\0",      # bad checksum
        ]
        for record in cases:
            s.send(SYS_CMD, record)
        s.keepalive()
        check(s.none_of(SYS_CMD), "a system command was answered")
    finally:
        s.close()


# -- tunnels --

class Remote:
    """A loopback listener standing for a service of the computer's network."""

    def __init__(self, backlog=4):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(backlog)
        self.listener.settimeout(10)
        self.port = self.listener.getsockname()[1]
        self.conn = None

    def accept(self):
        self.conn, _ = self.listener.accept()
        self.conn.settimeout(10)
        return self.conn

    def read_exactly(self, n):
        buf = bytearray()
        while len(buf) < n:
            chunk = self.conn.recv(n - len(buf))
            check(chunk, "remote side saw the end after {} of {} bytes".format(len(buf), n))
            buf += chunk
        return bytes(buf)

    def close(self):
        for sock in (self.conn, self.listener):
            if sock is not None:
                sock.close()


def open_tunnel(s, tid, port, host="127.0.0.1"):
    s.send(TUNNEL_OPEN, "<remotehost>{}</remotehost><remoteport>{}</remoteport><magicid>{}</magicid>".format(
        host, port, tid))
    answer = "<magicid>{}</magicid>".format(tid).encode("latin-1")
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        for i, (t, p) in enumerate(s.inbox):
            if t in (TUNNEL_OPEN, TUNNEL_CLOSE) and p == answer:
                del s.inbox[i]
                return t == TUNNEL_OPEN
        s.pump(deadline - time.monotonic())
    raise Failure("no answer to the open of {}".format(tid))


def tunnel_bytes(s, tid, n, timeout=15.0):
    data = bytearray()
    deadline = time.monotonic() + timeout
    while len(data) < n:
        p = s.wait_for(TUNNEL_DATA, timeout=max(deadline - time.monotonic(), 0.01), what="tunnel data")
        got_id, chunk = parse_tunnel_record(p)
        check(got_id == tid, "tunnel data for {!r}".format(got_id))
        data += chunk
    return bytes(data)


def step_tunnel_queries(args):
    s = Session(args)
    try:
        for query, answer in [("is_tcp_tunnel_allowed", b"<is_tcp_tunnel_allowed>true</is_tcp_tunnel_allowed>"),
                              ("is_rdp_tunnel_allowed", b"<rdp_tunnel_allowed>false</rdp_tunnel_allowed>"),
                              ("is_rdp_enabled", b"<rdp_enabled>false</rdp_enabled>")]:
            s.send(TUNNEL_QUERY, "<query>{}</query>".format(query))
            got = s.wait_for(TUNNEL_QUERY, timeout=10.0, what="query answer")
            check(got == answer, "{} answered {!r}".format(query, got))
        s.send(TUNNEL_QUERY, "<query>something_else</query>")
        s.send(TUNNEL_QUERY, "<nothing/>")
        s.keepalive()
        check(s.none_of(TUNNEL_QUERY), "an unknown query was answered")
    finally:
        s.close()


def step_tunnel_both_ways(args):
    s = Session(args)
    remote = Remote()
    try:
        check(open_tunnel(s, "A", remote.port), "tunnel A refused")
        remote.accept()
        payload = os.urandom(300 * 1024)
        for at in range(0, len(payload), 64 * 1024):
            s.send(TUNNEL_DATA, tunnel_record("A", payload[at:at + 64 * 1024]))
        check(remote.read_exactly(len(payload)) == payload, "viewer's bytes changed on the way")
        back = os.urandom(200 * 1024)
        remote.conn.sendall(back)
        check(tunnel_bytes(s, "A", len(back)) == back, "remote bytes changed on the way")
        # Records that are not valid write nothing; a valid one after them does.
        s.send(TUNNEL_DATA, tunnel_record("A", b"bad-signature", signature=0x01004143))
        s.send(TUNNEL_DATA, struct.pack("<IIII", TUNNEL_SIGNATURE, 0, 1025, 0) + b"A" * 1025)
        s.send(TUNNEL_DATA, tunnel_record("A", b"xy", data_length=0xFFFFFFFF))
        s.send(TUNNEL_DATA, tunnel_record("A", b"12345"))
        check(remote.read_exactly(5) == b"12345", "invalid records wrote something")
        # Closing twice destroys once; the remote side sees the end.
        s.send(TUNNEL_CLOSE, "<magicid>A</magicid>")
        s.send(TUNNEL_CLOSE, "<magicid>A</magicid>")
        s.keepalive()
        check(remote.conn.recv(16) == b"", "remote side not closed")
        check(s.none_of(TUNNEL_CLOSE), "a close was answered")
    finally:
        remote.close()
        s.close()


def step_tunnel_refusals(args):
    s = Session(args)
    remote = Remote()
    try:
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        closed_port = closed.getsockname()[1]
        closed.close()
        cases = [
            ("B1", "localhost", remote.port),   # a name, not a dotted address
            ("B2", "127.0.0.1", closed_port),   # nothing listens
            ("B3", "127.0.0.1", "abc"),
            ("B4", "127.0.0.1", "99999999999"),
            ("B5", "127.0.0.1", "0"),
            ("B6", "127.0.0.1", "-1"),
            ("B" * 1025, "127.0.0.1", remote.port),  # an id no record can name
        ]
        for tid, host, port in cases:
            check(not open_tunnel(s, tid, port, host), "tunnel {} to {}:{} opened".format(tid[:8], host, port))
        # An open without a port gets no answer at all.
        s.send(TUNNEL_OPEN, "<remotehost>127.0.0.1</remotehost><magicid>C</magicid>")
        s.keepalive()
        check(s.none_of(TUNNEL_CLOSE) and s.none_of(TUNNEL_OPEN), "incomplete open answered")
    finally:
        remote.close()
        s.close()


def step_tunnel_stalled_remote(args):
    s = Session(args)
    remote = Remote()
    try:
        check(open_tunnel(s, "S", remote.port), "tunnel S refused")
        remote.accept()  # and never reads
        chunk = tunnel_record("S", b"z" * (1024 * 1024))
        failed = False
        for i in range(64):
            s.send(TUNNEL_DATA, chunk)
            s.keepalive()
            if not s.none_of(TUNNEL_CLOSE, lambda p: p == b"<magicid>S</magicid>"):
                failed = True
                break
        check(failed, "the tunnel took 64 MiB its remote side never read")
        s.keepalive()
    finally:
        remote.close()
        s.close()


def step_tunnel_remote_closes(args):
    s = Session(args)
    remote = Remote()
    try:
        check(open_tunnel(s, "R", remote.port), "tunnel R refused")
        remote.accept()
        remote.conn.sendall(b"bye")
        check(tunnel_bytes(s, "R", 3) == b"bye", "last bytes lost")
        remote.conn.close()
        remote.conn = None
        # The viewer hears of it when it happens, without writing.
        s.wait_for(TUNNEL_CLOSE, lambda p: p == b"<magicid>R</magicid>", 10.0, "close of R")
        # Its later writes go nowhere and are not answered again.
        s.send(TUNNEL_DATA, tunnel_record("R", b"more"))
        s.keepalive()
        check(s.none_of(TUNNEL_CLOSE), "the close was reported twice")
    finally:
        remote.close()
        s.close()


def step_tunnel_banner_first(args):
    """A remote side that speaks first (as an SSH server does): the viewer
    gets the open answer before the banner."""
    s = Session(args)
    remote = Remote()
    banner = b"SSH-2.0-Stand-in\r\n"

    def greet():
        try:
            remote.accept().sendall(banner)
        except OSError:
            pass

    greeter = threading.Thread(target=greet)
    greeter.start()
    try:
        s.send(TUNNEL_OPEN, "<remotehost>127.0.0.1</remotehost><remoteport>{}</remoteport>"
                            "<magicid>G</magicid>".format(remote.port))
        seen = []
        deadline = time.monotonic() + 15
        while len(seen) < 2:
            check(s.pump(deadline - time.monotonic()), "no open answer and banner; saw {}".format(seen))
            ptype, payload = s.inbox[-1]
            if ptype in (TUNNEL_OPEN, TUNNEL_CLOSE, TUNNEL_DATA):
                seen.append((ptype, payload))
        check(seen[0] == (TUNNEL_OPEN, b"<magicid>G</magicid>"), "first came {!r}".format(seen[0]))
        check(parse_tunnel_record(seen[1][1]) == ("G", banner), "then came {!r}".format(seen[1]))
    finally:
        greeter.join()
        remote.close()
        s.close()


def step_tunnel_never_answers(args):
    """A connect that hangs (a listener whose queue is full drops the
    handshake) holds nothing up: KeepAlives are answered meanwhile, and a
    close gives the connect up at once."""
    s = Session(args)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    fillers = []
    try:
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        port = listener.getsockname()[1]
        for _ in range(3):
            c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            c.setblocking(False)
            c.connect_ex(("127.0.0.1", port))
            fillers.append(c)
        s.send(TUNNEL_OPEN, "<remotehost>127.0.0.1</remotehost><remoteport>{}</remoteport>"
                            "<magicid>H</magicid>".format(port))
        began = time.monotonic()
        for _ in range(3):
            s.keepalive()
        check(time.monotonic() - began < 5, "KeepAlives waited for the connect")
        check(s.none_of(TUNNEL_OPEN) and s.none_of(TUNNEL_CLOSE), "the hanging connect was answered")
        s.send(TUNNEL_CLOSE, "<magicid>H</magicid>")
        s.keepalive()
        check(time.monotonic() - began < 8, "the close waited for the connect")
        check(s.none_of(TUNNEL_OPEN), "a closed tunnel was opened")
    finally:
        for c in fillers:
            c.close()
        listener.close()
        s.close()


def open_descriptors(pid):
    return len(os.listdir("/proc/{}/fd".format(pid)))


def step_tunnel_limit(args):
    """32 tunnels a session: the 33rd is refused, and so are 500 more
    attempts, while the daemon's descriptors stay bounded and a second
    viewer is served."""
    s = Session(args)
    remote = Remote(backlog=64)
    try:
        before = open_descriptors(args.daemon_pid)
        for i in range(32):
            check(open_tunnel(s, "L{}".format(i), remote.port), "tunnel L{} refused".format(i))
        check(not open_tunnel(s, "L32", remote.port), "a 33rd tunnel opened")
        for i in range(500):
            s.send(TUNNEL_OPEN, "<remotehost>127.0.0.1</remotehost><remoteport>{}</remoteport>"
                                "<magicid>F{}</magicid>".format(remote.port, i))
        s.keepalive()
        refused = {p for t, p in s.inbox if t == TUNNEL_CLOSE}
        check(len(refused) == 500 and s.none_of(TUNNEL_OPEN), "{} of 500 refused".format(len(refused)))
        grown = open_descriptors(args.daemon_pid) - before
        check(grown <= 2 * 32 + 8, "the daemon holds {} more descriptors".format(grown))
        second = Session(args)
        try:
            second.keepalive()
            other = Remote()
            try:
                check(open_tunnel(second, "M", other.port), "the second viewer's tunnel refused")
            finally:
                other.close()
        finally:
            second.close()
        # A closed tunnel makes room for another.
        s.send(TUNNEL_CLOSE, "<magicid>L0</magicid>")
        check(open_tunnel(s, "L33", remote.port), "no room after a close")
    finally:
        remote.close()
        s.close()


class Streamer:
    """A remote side that writes without pause to each connection it takes,
    until stopped."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.stop = threading.Event()
        self.sent = 0
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        self.listener.settimeout(0.2)
        conn = None
        while conn is None and not self.stop.is_set():
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                pass
        if conn is None:
            return
        block = os.urandom(64 * 1024)  # does not compress
        conn.settimeout(0.2)
        while not self.stop.is_set():
            try:
                self.sent += conn.send(block)
            except socket.timeout:
                pass
            except OSError:
                break
        conn.close()

    def close(self):
        self.stop.set()
        self.thread.join()
        self.listener.close()


def step_tunnel_stream_keeps_control(args):
    """A tunnel streams at full speed for 15 s while the viewer reads all of
    it at 4 MB/s: every KeepAlive (one each 0.5 s) is answered within 1 s,
    a second tunnel opens within 2 s, and 80 tunnels opened and closed one
    after another beside it are each answered. Direct, not through the
    gateway stand-in, whose own buffers would hold megabytes of the
    stream."""
    s = Session(argparse.Namespace(**dict(vars(args), gateway_port=0)))
    streamer = Streamer()
    quiet = Remote(backlog=128)
    received = [0]
    taken = [0]
    LINK_BYTES_PER_SECOND = 4 * 1000 * 1000
    answers = {}     # KeepAlive seq -> seconds to its answer
    sent_at = {}
    opened = {}      # tunnel id -> (open sent, answer) times
    closes = set()

    def take(timeout):
        # The viewer reads all it gets, at the pace of a fast link: slower
        # than the stream comes, so that the daemon has to hold it back.
        ahead = taken[0] - (time.monotonic() - began) * LINK_BYTES_PER_SECOND
        if ahead > 0:
            time.sleep(min(max(timeout, 0), ahead / LINK_BYTES_PER_SECOND))
            return
        ready, _, _ = select.select([s.v.sock], [], [], max(timeout, 0))
        if not ready:
            return
        frame = s.v.recv_frame()
        taken[0] += len(frame) + 4
        ptype, payload = s.v.decoder.decode(s.v.decoder.read(frame, True))
        now = time.monotonic()
        if ptype == TUNNEL_DATA:
            received[0] += len(payload)
        elif ptype == viewer.KEEP_ALIVE:
            seq = element(payload, b"SEQ")
            if seq is not None and int(seq) in sent_at:
                answers[int(seq)] = now - sent_at[int(seq)]
        elif ptype == TUNNEL_OPEN:
            tid = element(payload, b"magicid").decode("latin-1")
            if tid in opened:
                opened[tid] = (opened[tid][0], now)
        elif ptype == TUNNEL_CLOSE:
            closes.add(element(payload, b"magicid").decode("latin-1"))

    def open_(tid, port):
        opened[tid] = (time.monotonic(), None)
        s.send(TUNNEL_OPEN, "<remotehost>127.0.0.1</remotehost><remoteport>{}</remoteport>"
                            "<magicid>{}</magicid>".format(port, tid))

    try:
        # What waits in the viewer's own kernel is the viewer's business: a
        # small buffer, as behind a link that carries what is read.
        s.v.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 256 * 1024)
        check(open_tunnel(s, "S", streamer.port), "the streaming tunnel was refused")
        began = time.monotonic()
        taken[0] = 0
        next_keepalive = began
        seq = 0
        churn = 0
        # 15 s at least, and on until the 80 tunnels are through.
        while time.monotonic() - began < 15 or (churn < 80 and time.monotonic() - began < 60):
            now = time.monotonic()
            if now >= next_keepalive:
                seq += 1
                sent_at[seq] = now
                s.send(viewer.KEEP_ALIVE, "<seq>{}</seq>".format(seq))
                next_keepalive += 0.5
            if now - began >= 1 and "B" not in opened:
                open_("B", quiet.port)
            # One tunnel at a time opened, and closed once answered.
            current = "C{}".format(churn)
            if now - began >= 2 and churn < 80:
                if current not in opened:
                    open_(current, quiet.port)
                elif opened[current][1] is not None:
                    s.send(TUNNEL_CLOSE, "<magicid>{}</magicid>".format(current))
                    churn += 1
                elif now - opened[current][0] > 5:
                    raise Failure("no answer to the open of {} within 5 s; KeepAlive answers: {}".format(
                        current, {n: round(t, 2) for n, t in answers.items()}))
            take(min(0.05, max(next_keepalive - time.monotonic(), 0)))
        # The last KeepAlives may still be on their way.
        deadline = time.monotonic() + 2
        while len(answers) < seq and time.monotonic() < deadline:
            take(0.05)
        streamer.stop.set()
        slow = {n: round(answers.get(n, -1), 2) for n in sent_at if answers.get(n, 99) > 1.0}
        check(not slow, "KeepAlives not answered within 1 s (seq: s): {} of {}".format(slow, seq))
        check(opened.get("B", (0, None))[1] is not None and opened["B"][1] - opened["B"][0] <= 2.0,
              "the second tunnel's open answer took {}".format(opened.get("B")))
        check(churn == 80, "only {} of 80 tunnels opened and closed beside the stream".format(churn))
        check(not closes, "refused or closed by the daemon: {}".format(sorted(closes)))
        check(received[0] > 1024 * 1024, "only {} bytes of the stream arrived".format(received[0]))
        print("stream: {:.1f} MB in {:.0f} s, slowest KeepAlive {:.3f} s, second open {:.3f} s".format(
            received[0] / 1e6, time.monotonic() - began, max(answers.values()),
            opened["B"][1] - opened["B"][0]), flush=True)
    finally:
        streamer.close()
        quiet.close()
        s.close()


STEPS = {
    "shell-prompt-and-output": step_shell_prompt_and_output,
    "shell-ctrlc-and-exit": step_shell_ctrlc_and_exit,
    "shell-script": step_shell_script,
    "shell-second-open": step_shell_second_open,
    "shell-two-sessions": step_shell_two_sessions,
    "shell-yes-slow-viewer": step_shell_yes_slow_viewer,
    "sys-commands": step_sys_commands,
    "tunnel-queries": step_tunnel_queries,
    "tunnel-both-ways": step_tunnel_both_ways,
    "tunnel-refusals": step_tunnel_refusals,
    "tunnel-stalled-remote": step_tunnel_stalled_remote,
    "tunnel-remote-closes": step_tunnel_remote_closes,
    "tunnel-banner-first": step_tunnel_banner_first,
    "tunnel-never-answers": step_tunnel_never_answers,
    "tunnel-limit": step_tunnel_limit,
    "tunnel-stream-keeps-control": step_tunnel_stream_keeps_control,
}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--unique-id", required=True)
    parser.add_argument("--server-password", required=True)
    parser.add_argument("--daemon-pid", type=int, default=0)
    parser.add_argument("--rss-limit-kib", type=int, default=32 * 1024,
                        help="most the daemon may grow while a viewer does not read (0: not checked)")
    parser.add_argument("--gateway-port", type=int, default=0,
                        help="reach the daemon through the gateway stand-in's viewer port, not by discovery")
    parser.add_argument("steps", nargs="+", choices=sorted(STEPS))
    args = parser.parse_args(argv)
    failed = 0
    for name in args.steps:
        began = time.monotonic()
        try:
            STEPS[name](args)
            print("ok {} ({:.1f} s)".format(name, time.monotonic() - began), flush=True)
        except Exception as e:  # noqa: BLE001 - every failure is one step's report
            print("FAILED {}: {}: {}".format(name, type(e).__name__, e), flush=True)
            failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
