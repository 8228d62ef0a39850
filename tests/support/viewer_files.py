#!/usr/bin/python3
"""Test viewer, file side: listings, file commands, uploads and downloads.

Built on viewer.py (the handshake and the codec) and, like it, written from
the protocol description alone. Records are little-endian and carry the
protocol's range checksum; names travel as UTF-16LE with a terminating unit.

As a tool, after a full handshake, runs a script of file steps and prints
one line per step (exit status 0 when the script ran, 1 on a protocol
failure):
    viewer_files.py --unique-id ID --server-password PW [--server-id ID] SCRIPT
    viewer_files.py --port N --server-password PW SCRIPT

Every step sends its packets and then a KeepAlive; the replies of the step's
types that arrive before the KeepAlive's answer are the step's answers, so
"no reply" is seen as such. Script lines (shell-like words; a word starting
"u:" is read with Python's unicode escapes, so u:a\\u0100 is a name with
the unit 0x100):
    drives | folders PATH | files PATH | recursive PATH | items PATH
    cmd ID FIRST [SECOND] [flags=N] [long] [badcrc]
    raw TYPE HEX                      any payload, replies printed in hex
    upload SRC FOLDER NAME [block=N] [overwrite] [noack] [start=N]
           [blocks=K] [noend] [firstblock=N] [wtime=FILETIME] [zerostart]
    uploadreq FOLDER NAME [size=N]    request alone
    download FOLDER NAME DEST [block=N] [size=N] [blocks=K] [noend]
    dlblock START SIZE [block=N]      one block of the current download
    dlend | keepalive
    flood FOLDER NAME COUNT LOGDIR pid=PID
        COUNT downloads of the whole file (one request and one block each),
        sent without reading; once the daemon's log says it paused reading,
        the file is removed (the downloads still waiting then fail at
        once) and everything is read up to a KeepAlive's answer. Prints the
        blocks served and the daemon's peak resident memory (VmHWM, kB).
"""

import argparse
import glob
import os
import shlex
import struct
import sys
import time

import viewer

LIST_DRIVES = 0x4
LIST_FOLDERS = 0x5
LIST_FILES = 0x6
FILE_SYS_CMDS = 0x7
FILE_UPLOAD_REQ = 0x10
FILE_UPLOAD_TRANSF = 0x11
FILE_UPLOAD_END = 0x12
FILE_DOWNLOAD_REQ = 0x20
FILE_DOWNLOAD_TRANSF = 0x21
FILE_DOWNLOAD_END = 0x22
LIST_FILES_RECURSIVE = 0x140
LIST_FILES_AND_FOLDERS = 0x141

SESSION_PERF_PARAMS = 0x82000002

LISTINGS = {"folders": LIST_FOLDERS, "files": LIST_FILES, "recursive": LIST_FILES_RECURSIVE,
            "items": LIST_FILES_AND_FOLDERS}


def utf16_name(text):
    """UTF-16LE with the terminating zero unit; the length counts it."""
    if text is None:
        return b""
    return text.encode("utf-16-le", "surrogatepass") + b"\0\0"


def with_crc(record, offset):
    """The record with its checksum field (4 bytes at offset) filled in."""
    crc = viewer.range_checksum(record, [(offset, offset + 4)])
    return record[:offset] + struct.pack("<I", crc) + record[offset + 4:]


def file_command(command, first, second=None, flags=None, long_form=False, bad_crc=False):
    a, b = utf16_name(first), utf16_name(second)
    if long_form or flags is not None:
        record = struct.pack("<IIIII", command, len(a), len(b), flags or 0, 0) + a + b
        offset = 16
    else:
        record = struct.pack("<IIII", command, len(a), len(b), 0) + a + b
        offset = 12
    record = with_crc(record, offset)
    if bad_crc:
        record = record[:offset] + bytes([record[offset] ^ 1]) + record[offset + 1:]
    return record


def upload_request(folder, name, size, write_time=0, access_time=0, attributes=0):
    f, n = utf16_name(folder), utf16_name(name)
    record = struct.pack("<QIIQQQII", size, len(f), len(n), 0, write_time, access_time, attributes, 0) + f + n
    return with_crc(record, 44)


def upload_block(magic, number, start, data, overwrite=False, ack=True):
    record = struct.pack("<IIQIIBBHI", magic, number, start, len(data), viewer.checksum(data),
                         1 if overwrite else 0, 1 if ack else 0, 0, 0) + data
    return with_crc(record, 28)


def end_record(magic):
    return with_crc(struct.pack("<II", magic, 0), 4)


def download_request(folder, name, size):
    f, n = utf16_name(folder), utf16_name(name)
    return with_crc(struct.pack("<QIIII", size, len(f), len(n), 0, 0) + f + n, 16)


def download_block(magic, number, start, size):
    return with_crc(struct.pack("<IIQII", magic, number, start, size, 0), 20)


def parse_file_record(reply):
    """The 48-byte answer to an upload or download request."""
    if len(reply) != 48:
        raise viewer.ProtocolError("file record of {} bytes".format(len(reply)))
    magic, exists = struct.unpack_from("<IB", reply, 0)
    size, ctime, wtime, atime, attributes, code = struct.unpack_from("<QQQQIH", reply, 8)
    return {"magic": magic, "exists": exists, "size": size, "ctime": ctime, "wtime": wtime, "atime": atime,
            "attr": attributes, "code": code}


class FileViewer:
    """File steps over an established viewer session."""

    def __init__(self, v):
        self.v = v
        self.seq = 0
        self.download_magic = 0

    def step(self, packets, types):
        """Sends (type, payload) pairs, then a KeepAlive; returns the replies
        of the given types that came before the KeepAlive's answer."""
        seen = len(self.v.others)
        for ptype, payload in packets:
            self.v.send(ptype, payload)
        self.seq += 1
        self.v.keepalive(self.seq)
        return [(t, p) for t, p in self.v.others[seen:] if t in types]

    def one(self, ptype, payload):
        replies = self.step([(ptype, payload)], {ptype})
        if len(replies) > 1:
            raise viewer.ProtocolError("{} replies to one packet".format(len(replies)))
        return replies[0][1] if replies else None

    def upload(self, src, folder, name, block=65536, overwrite=False, ack=True, start=0, blocks=None,
               end=True, first_block=1, write_time=0, zero_start=False):
        with open(src, "rb") as f:
            data = f.read()
        reply = parse_file_record(self.one(FILE_UPLOAD_REQ, upload_request(folder, name, len(data),
                                                                            write_time, write_time)))
        parts = ["req=0x{:04X} exists={} size={}".format(reply["code"], reply["exists"], reply["size"])]
        if reply["code"] != 0:
            return " ".join(parts)
        magic = reply["magic"]
        chunks = [data[i:i + block] for i in range(start, len(data), block)] or [b""]
        if blocks is not None:
            chunks = chunks[:blocks]
        packets = []
        offset = start
        for i, chunk in enumerate(chunks):
            packets.append((FILE_UPLOAD_TRANSF, upload_block(magic, first_block + i, 0 if zero_start else offset,
                                                             chunk, overwrite, ack)))
            offset += len(chunk)
        codes = []
        for t, p in self.step(packets, {FILE_UPLOAD_TRANSF}):
            got_magic, number, code = struct.unpack_from("<IIH", p, 0)
            if got_magic != magic:
                raise viewer.ProtocolError("block reply for another transfer")
            codes.append("{}:0x{:04X}".format(number, code))
        parts.append("blocks=" + (",".join(codes) if codes else "none"))
        if end:
            p = self.one(FILE_UPLOAD_END, end_record(magic))
            got_magic, code = struct.unpack("<II", p)
            parts.append("end=0x{:04X}".format(code))
        return " ".join(parts)

    def download(self, folder, name, dest, block=65536, size=None, blocks=None, end=True):
        reply = parse_file_record(self.one(FILE_DOWNLOAD_REQ, download_request(folder, name, size or 0)))
        self.download_magic = reply["magic"]
        parts = ["req=0x{:04X} exists={} size={}".format(reply["code"], reply["exists"], reply["size"])]
        if reply["code"] != 0:
            return " ".join(parts)
        total = reply["size"] if size is None else size
        if size is None:
            # The viewer tells the daemon the size it learnt.
            self.one(FILE_DOWNLOAD_END, end_record(self.download_magic))
            reply = parse_file_record(self.one(FILE_DOWNLOAD_REQ, download_request(folder, name, total)))
            self.download_magic = reply["magic"]
        out = bytearray()
        number = 0
        codes = []
        offset = 0
        while offset < total and (blocks is None or number < blocks):
            number += 1
            want = min(block, total - offset)
            code, data = self.block(offset, want, number)
            codes.append("{}:0x{:04X}".format(number, code))
            if code != 0:
                break
            out += data
            offset += len(data)
        parts.append("blocks=" + (",".join(codes) if codes else "none"))
        with open(dest, "wb") as f:
            f.write(out)
        if end:
            parts.append("end=0x{:04X}".format(self.end_download()))
        return " ".join(parts)

    def block(self, start, size, number=1):
        """(result code, file bytes) of one download block."""
        p = self.one(FILE_DOWNLOAD_TRANSF, download_block(self.download_magic, number, start, size))
        magic, got_number, got_size, crc, code = struct.unpack_from("<IIIIH", p, 0)
        if code != 0:
            if len(p) != 20:
                raise viewer.ProtocolError("failed block reply carries data")
            return code, b""
        if got_number != number or magic != self.download_magic:
            raise viewer.ProtocolError("block reply names another block")
        if len(p) != 20 + size:
            raise viewer.ProtocolError("block reply of {} bytes for {} asked".format(len(p) - 20, size))
        data = p[20:20 + got_size]
        if viewer.checksum(data) != crc:
            raise viewer.ProtocolError("block checksum mismatch")
        if any(p[20 + got_size:]):
            raise viewer.ProtocolError("padding is not zero")
        return code, data

    def flood(self, folder, name, count, pid, logs, wait=120.0):
        # The wait ends when the pause is logged; the bound is for
        # instrumented daemons on a busy machine.
        path = os.path.join(folder, name)
        size = os.path.getsize(path)
        # Stored, not deflated: the daemon's queue holds the whole blocks.
        self.v.send(SESSION_PERF_PARAMS, "<ZLIB_COMPRESSION_LEVEL>0</ZLIB_COMPRESSION_LEVEL>")
        for _ in range(count):
            self.v.send(FILE_DOWNLOAD_REQ, download_request(folder, name, size))
            self.v.send(FILE_DOWNLOAD_TRANSF, download_block(0, 1, 0, size))
        deadline = time.monotonic() + wait
        paused = False
        while not paused and time.monotonic() < deadline:
            for log in glob.glob(os.path.join(logs, "*")):
                with open(log, encoding="utf-8", errors="replace") as f:
                    if "reading from it paused" in f.read():
                        paused = True
            time.sleep(0.05)
        os.unlink(path)
        seen = len(self.v.others)
        self.seq += 1
        self.v.keepalive(self.seq)
        served = sum(1 for t, p in self.v.others[seen:]
                     if t == FILE_DOWNLOAD_TRANSF and struct.unpack_from("<H", p, 16)[0] == 0)
        del self.v.others[seen:]
        peak = 0
        with open("/proc/{}/status".format(pid)) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    peak = int(line.split()[1])
        return "paused={} served={} peak_kb={}".format("yes" if paused else "no", served, peak)

    def end_download(self):
        p = self.one(FILE_DOWNLOAD_END, end_record(self.download_magic))
        return struct.unpack_from("<IH", p, 0)[1]


def _word(text):
    if text.startswith("u:"):
        return text[2:].encode("latin-1", "backslashreplace").decode("unicode_escape")
    return text


def _options(words):
    opts, rest = {}, []
    for w in words:
        if "=" in w and w.split("=", 1)[0].isalpha():
            k, v = w.split("=", 1)
            opts[k] = int(v, 0)
        elif w in ("long", "badcrc", "overwrite", "noack", "noend", "zerostart"):
            opts[w] = True
        else:
            rest.append(_word(w))
    return opts, rest


def run_line(fv, line):
    words = shlex.split(line)
    if not words:
        return None
    op, (opts, args) = words[0], _options(words[1:])
    if op == "drives":
        reply = fv.one(LIST_DRIVES, b"")
        return "drives: " + ("NONE" if reply is None else reply.decode("latin-1"))
    if op in LISTINGS:
        reply = fv.one(LISTINGS[op], args[0].encode("utf-8", "surrogateescape"))
        return "{}: {}".format(op, "NONE" if reply is None else reply.decode("utf-8", "backslashreplace"))
    if op == "cmd":
        record = file_command(int(args[0], 0), args[1] if len(args) > 1 else None,
                              args[2] if len(args) > 2 else None, opts.get("flags"), opts.get("long", False),
                              opts.get("badcrc", False))
        reply = fv.one(FILE_SYS_CMDS, record)
        return "cmd {}: {}".format(args[0], "NONE" if reply is None else struct.unpack("<I", reply)[0])
    if op == "raw":
        ptype = int(args[0], 0)
        replies = fv.step([(ptype, bytes.fromhex(args[1] if len(args) > 1 else ""))], {ptype})
        return "raw {}: {}".format(args[0], " ".join(p.hex() for _, p in replies) or "NONE")
    if op == "upload":
        return "upload: " + fv.upload(args[0], args[1], args[2], opts.get("block", 65536),
                                      opts.get("overwrite", False), not opts.get("noack", False),
                                      opts.get("start", 0), opts.get("blocks"), not opts.get("noend", False),
                                      opts.get("firstblock", 1), opts.get("wtime", 0),
                                      opts.get("zerostart", False))
    if op == "uploadreq":
        reply = parse_file_record(fv.one(FILE_UPLOAD_REQ, upload_request(args[0], args[1], opts.get("size", 0))))
        return "uploadreq: code=0x{:04X} exists={} size={} magic={}".format(reply["code"], reply["exists"],
                                                                             reply["size"], reply["magic"])
    if op == "download":
        return "download: " + fv.download(args[0], args[1], args[2], opts.get("block", 65536), opts.get("size"),
                                          opts.get("blocks"), not opts.get("noend", False))
    if op == "dlblock":
        code, data = fv.block(int(args[0], 0), int(args[1], 0), opts.get("block", 1))
        return "dlblock: 0x{:04X} {}".format(code, data.hex())
    if op == "flood":
        return "flood: " + fv.flood(args[0], args[1], int(args[2]), opts["pid"], args[3] if len(args) > 3 else "")
    if op == "dlend":
        return "dlend: 0x{:04X}".format(fv.end_download())
    if op == "keepalive":
        fv.seq += 1
        fv.v.keepalive(fv.seq)
        return "keepalive: ok"
    raise ValueError("unknown step " + op)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Test viewer: file steps")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int)
    parser.add_argument("--unique-id")
    parser.add_argument("--server-password", required=True)
    parser.add_argument("--server-id", default="", help="checked against the id in Hello when given")
    parser.add_argument("--timeout", type=float, default=15.0)
    parser.add_argument("script")
    args = parser.parse_args(argv)
    # Names in listings are UTF-8 whatever the caller's locale.
    sys.stdout.reconfigure(encoding="utf-8", errors="backslashreplace")
    with open(args.script, encoding="utf-8") as f:
        lines = f.read().splitlines()
    say = viewer._say
    try:
        port = args.port or viewer.discover(args.unique_id, args.host, None, args.timeout)
        v = viewer.Viewer.connect(args.host, port, args.timeout)
        try:
            reply = v.hello()
            if args.server_id and viewer.element(reply, "sid") != args.server_id.encode("latin-1"):
                # Another daemon on this machine took the port meanwhile.
                raise viewer.ProtocolError("Hello names another server id")
            v.auth_stage1(args.server_password)
            v.auth_stage2(aes=True, ecdh=True)
            v.login()
            v.client_ready()
            fv = FileViewer(v)
            for line in lines:
                result = run_line(fv, line)
                if result is not None:
                    say(result)
        finally:
            v.close()
        say("done")
        return 0
    except viewer.Refused as e:
        say("FAILED {}: {}".format(e.step, e.reply))
    except viewer.ProtocolError as e:
        say("FAILED protocol: {}".format(e))
    except OSError as e:
        say("FAILED network: {}".format(e))
    return 1


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    sys.exit(main())
