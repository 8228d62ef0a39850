#!/usr/bin/python3
"""Test viewer, desktop side: image requests, frames, flow control, input,
monitor choice and clipboard.

Built on viewer.py (the handshake and the codec) and, like it, written from
the protocol description alone. Every record is little-endian.

A relayed frame is a packet of type 1: a 60-byte frame header and the
payload. The daemon numbers frames from 1 and seals bytes 0 to 55 with the
protocol's checksum at byte 56; the agent put the payload's length and
checksum at bytes 36 and 40. Payloads other than JPEG list rows bottom row
first. Decoded here: RGB15 (1), RGB332 (3), RGB15-RLE (5), RGB332-RLE (6)
and RGB24 (16), whole frames and regions. Python's standard library has no
JPEG decoder, so the viewer asks for RGB24, which is exact; a JPEG payload
(an agent falls back to one for frames above its message limit) is reported
as not decodable.

As a tool:
    viewer_desktop.py session (--port N | --unique-id ID) --server-password PW
        --png OUT [--format 16] [--compare-ppm REF] [--timeout S]
  passes the handshake, resumes the desktop, asks for a picture, waits for
  a whole frame (acknowledging every frame), writes it as a PNG and prints
  "png: PATH WxH"; with --compare-ppm, also "pixel match: N of M" against
  a binary PPM of the same size (exit status 0 only when all match).
    viewer_desktop.py decode FRAMES OUT
  applies the frames of a file (each a u32 little-endian length and the
  frame, counters and header checksums as the daemon writes them) to one
  picture and writes it to OUT as u32 width, u32 height and one u32
  0x00RRGGBB a pixel, top row first. Exit status 0 when every frame
  decoded.
"""

import argparse
import socket
import struct
import sys
import zlib

import viewer

IMAGE = 0x1
CONTROL = 0x2
SET_CLIPBOARD = 0x3
GET_CLIPBOARD = 0x9
SET_ACTIVE_DISPLAY = 0x51
MONITOR_INFO = 0x53
SUSPEND_REMOTE_DESKTOP = 0x54
RESUME_REMOTE_DESKTOP = 0x55
CAPTURE_STATUS = 0x5E
SESSION_PERF_PARAMS = 0x82000002
IMAGE_FLOW_CONTROL = 0x82000003

FRAME_HEADER_SIZE = 60
CONTROL_RECORD_SIZE = 28
CLIPBOARD_HEAD_SIZE = 16
CLIPBOARD_TEXT = 1

RGB15, RGB332, RGB15_RLE, RGB332_RLE, RGB24 = 1, 3, 5, 6, 16
DECODABLE = (RGB15, RGB332, RGB15_RLE, RGB332_RLE, RGB24)

# Mouse and key input records (the record's type byte).
MOUSE, KEY, KEY_EX, LOCK_KEYS, UNICODE_KEY = 1, 2, 3, 4, 6


class Undecodable(viewer.ProtocolError):
    """A frame that is well formed but in a format this viewer cannot show."""


# --------------------------------------------------------------------------
# Records the viewer sends


def image_request(width, height, fmt, force_full_frame=True):
    """The 16-byte request; its range checksum counts its own field as 0."""
    record = struct.pack("<IIBBHI", width, height, fmt, 1 if force_full_frame else 0, 0, 0)
    crc = viewer.range_checksum(record, [(12, 16)])
    return record[:12] + struct.pack("<I", crc)


def control_record(sequence, kind, flags=0, value=0, data=0, time=0, bad_checksum=False):
    """One 28-byte input record; the checksum covers bytes 0 to 23."""
    body = struct.pack("<IB3xIIII", sequence, kind, flags, value, data, time)
    crc = viewer.checksum(body) ^ (1 if bad_checksum else 0)
    return body + struct.pack("<I", crc)


def clipboard_record(text):
    """Head (type, size, checksum of the text, 0) and the text."""
    text = viewer._b(text)
    return struct.pack("<IIII", CLIPBOARD_TEXT, len(text), viewer.checksum(text), 0) + text


def parse_clipboard_record(record):
    """The text of a well-formed record; ProtocolError otherwise."""
    if len(record) < CLIPBOARD_HEAD_SIZE:
        raise viewer.ProtocolError("clipboard record of {} bytes".format(len(record)))
    kind, size, crc, _ = struct.unpack_from("<IIII", record, 0)
    text = record[CLIPBOARD_HEAD_SIZE:]
    if kind != CLIPBOARD_TEXT or size != len(text) or viewer.checksum(text) != crc:
        raise viewer.ProtocolError("clipboard record does not check out")
    return text


def flow_control(received_total):
    return struct.pack("<Q", received_total & 0xFFFFFFFFFFFFFFFF)


# --------------------------------------------------------------------------
# Frames


class FrameHeader:
    FIELDS = ("counter", "width", "height", "width2", "height2", "left", "bottom", "region_width",
              "region_height", "length", "payload_crc", "format", "frame_flag", "whole", "header_crc")

    def __init__(self, frame):
        if len(frame) < FRAME_HEADER_SIZE:
            raise viewer.ProtocolError("frame of {} bytes is shorter than its header".format(len(frame)))
        values = struct.unpack_from("<IIIIIIIIIIIBBxxIxxxxI", frame, 0)
        for name, value in zip(self.FIELDS, values):
            setattr(self, name, value)
        if viewer.checksum(frame[:56]) != self.header_crc:
            raise viewer.ProtocolError("frame header checksum {:#010x} does not match".format(self.header_crc))
        payload = frame[FRAME_HEADER_SIZE:]
        if self.length != len(payload):
            raise viewer.ProtocolError("payload of {} bytes, header says {}".format(len(payload), self.length))
        if viewer.checksum(payload) != self.payload_crc:
            raise viewer.ProtocolError("payload checksum does not match")
        if self.region_width == 0 or self.region_height == 0 or \
                self.left + self.region_width > self.width or self.bottom + self.region_height > self.height:
            raise viewer.ProtocolError("region {}+{} {}x{} outside the {}x{} image".format(
                self.left, self.bottom, self.region_width, self.region_height, self.width, self.height))
        self.payload = payload


def _expand15(v):
    r, g, b = (v >> 10) & 31, (v >> 5) & 31, v & 31
    return (r << 19) | (g << 11) | (b << 3)


def _expand332(v):
    return ((v >> 5) << 21) | (((v >> 2) & 7) << 13) | ((v & 3) << 6)


def unrle(data, count, width):
    """The symbols of a run-length stream (width 1 or 2 bytes a symbol and
    a count): a symbol that equals the one before it ends a pair, which is
    followed by the number of further copies. Streams of at most two
    symbols carry no count."""
    fmt = "<B" if width == 1 else "<H"
    if count <= 2:
        if len(data) != count * width:
            raise viewer.ProtocolError("short run-length stream")
        return [struct.unpack_from(fmt, data, i * width)[0] for i in range(count)]
    out = []
    pos = 0
    prev = None

    def take():
        nonlocal pos
        if pos + width > len(data):
            raise viewer.ProtocolError("run-length stream ends early")
        value = struct.unpack_from(fmt, data, pos)[0]
        pos += width
        return value

    while len(out) < count:
        symbol = take()
        out.append(symbol)
        if prev is not None and symbol == prev:
            out.extend([symbol] * take())
            prev = None
        else:
            prev = symbol
    if len(out) != count or pos != len(data):
        raise viewer.ProtocolError("run-length stream holds {} symbols for {}".format(len(out), count))
    return out


def _rgb24(data, pos):
    b, g, r = data[pos], data[pos + 1], data[pos + 2]
    return (r << 16) | (g << 8) | b


def decode_rgb24(data, width, height, previous):
    """Pixels in emission order (bottom row first). `previous` is None for a
    whole frame (runs: literal, repeat, same as the row emitted before) or
    the viewer's pixels of the region in emission order (runs: literal,
    repeat, unchanged)."""
    n = width * height
    out = []
    pos = 0
    while len(out) < n:
        if pos + 2 > len(data):
            raise viewer.ProtocolError("RGB24 stream ends early")
        word = struct.unpack_from("<H", data, pos)[0]
        pos += 2
        kind, run = word >> 14, word & 0x3FFF
        if run == 0 or len(out) + run > n:
            raise viewer.ProtocolError("RGB24 run of {} at pixel {} of {}".format(run, len(out), n))
        if kind == 0:
            if pos + 3 * run > len(data):
                raise viewer.ProtocolError("RGB24 literals end early")
            out.extend(_rgb24(data, pos + 3 * i) for i in range(run))
            pos += 3 * run
        elif kind == 2:
            if not out:
                raise viewer.ProtocolError("RGB24 repeat before any pixel")
            out.extend([out[-1]] * run)
        elif kind == 1 and previous is None:
            if len(out) < width:
                raise viewer.ProtocolError("RGB24 same-as-above in the first row")
            for _ in range(run):
                out.append(out[len(out) - width])
        elif kind == 3 and previous is not None:
            out.extend(previous[len(out):len(out) + run])
        else:
            raise viewer.ProtocolError("RGB24 run kind {} in a {}".format(kind, "frame" if previous is None else "region"))
    if pos != len(data):
        raise viewer.ProtocolError("RGB24 stream has {} bytes left over".format(len(data) - pos))
    return out


class Picture:
    """What the viewer shows: width x height pixels 0x00RRGGBB, top row first."""

    def __init__(self, width=0, height=0):
        self.width = width
        self.height = height
        self.pixels = [0] * (width * height)

    def _rows_bottom_up(self, header):
        """Pixel indexes of the region in emission order."""
        top = header.height - header.bottom - header.region_height
        for r in range(header.region_height):
            y = top + header.region_height - 1 - r
            base = y * self.width + header.left
            yield from range(base, base + header.region_width)

    def apply(self, header):
        if (header.width, header.height) != (self.width, self.height):
            if not header.whole:
                raise viewer.ProtocolError("region of a {}x{} image before its whole frame".format(
                    header.width, header.height))
            self.__init__(header.width, header.height)
        data = header.payload
        n = header.region_width * header.region_height
        fmt = header.format
        if fmt == RGB15:
            if len(data) != 2 * n:
                raise viewer.ProtocolError("RGB15 payload of {} bytes for {} pixels".format(len(data), n))
            values = [_expand15(v) for v in struct.unpack("<{}H".format(n), data)]
        elif fmt == RGB15_RLE:
            values = [_expand15(v) for v in unrle(data, n, 2)]
        elif fmt == RGB332:
            if len(data) != n:
                raise viewer.ProtocolError("RGB332 payload of {} bytes for {} pixels".format(len(data), n))
            values = [_expand332(v) for v in data]
        elif fmt == RGB332_RLE:
            values = [_expand332(v) for v in unrle(data, n, 1)]
        elif fmt == RGB24:
            indexes = list(self._rows_bottom_up(header))
            previous = None if header.whole else [self.pixels[i] for i in indexes]
            values = decode_rgb24(data, header.region_width, header.region_height, previous)
        else:
            kind = "JPEG" if data[:2] == b"\xff\xd8" else "format {}".format(fmt)
            raise Undecodable("{} payload cannot be decoded here".format(kind))
        for index, value in zip(self._rows_bottom_up(header), values):
            self.pixels[index] = value

    def rgb_bytes(self):
        out = bytearray(3 * len(self.pixels))
        for i, p in enumerate(self.pixels):
            out[3 * i:3 * i + 3] = bytes(((p >> 16) & 255, (p >> 8) & 255, p & 255))
        return bytes(out)


def write_png(path, picture):
    """An 8-bit RGB PNG, each row with filter 0."""
    raw = picture.rgb_bytes()
    stride = 3 * picture.width
    rows = b"".join(b"\0" + raw[y * stride:(y + 1) * stride] for y in range(picture.height))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", picture.width, picture.height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(rows, 6)))
        f.write(chunk(b"IEND", b""))


def read_ppm(path):
    """(width, height, RGB bytes) of a binary PPM with 8-bit samples."""
    with open(path, "rb") as f:
        data = f.read()
    words = []
    pos = 0
    while len(words) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        words.append(data[pos:end])
        pos = end
    if words[0] != b"P6" or int(words[3]) != 255:
        raise ValueError("not an 8-bit binary PPM")
    width, height = int(words[1]), int(words[2])
    return width, height, data[pos + 1:pos + 1 + 3 * width * height]


class FrameCounter:
    """The daemon numbers relayed frames 1, 2, 3, ..."""

    def __init__(self):
        self.expected = 1

    def check(self, header):
        if header.counter != self.expected:
            raise viewer.ProtocolError("frame counter {} where {} was due".format(header.counter, self.expected))
        self.expected = (self.expected + 1) & 0xFFFFFFFF


# --------------------------------------------------------------------------
# The desktop side of a session


class DesktopViewer:
    """Wraps a viewer.Viewer whose handshake is done."""

    def __init__(self, v):
        self.v = v
        self.picture = Picture()
        self.counter = FrameCounter()
        self.received = 0          # image bytes received, as the daemon counts them
        self.auto_ack = True
        self.frames = 0
        self.others = []           # (type, payload) of other packets, in order

    def send(self, ptype, payload=b""):
        self.v.send(ptype, payload)

    def resume(self):
        self.send(RESUME_REMOTE_DESKTOP)

    def suspend(self):
        self.send(SUSPEND_REMOTE_DESKTOP)

    def request_image(self, fmt=RGB24, width=0, height=0, force_full_frame=True):
        self.send(IMAGE, image_request(width, height, fmt, force_full_frame))

    def acknowledge(self):
        self.send(IMAGE_FLOW_CONTROL, flow_control(self.received))

    def send_control(self, records):
        self.send(CONTROL, b"".join(records))

    def set_clipboard(self, text):
        self.send(SET_CLIPBOARD, clipboard_record(text))

    def choose_monitor(self, device):
        self.send(SET_ACTIVE_DISPLAY, viewer._b(device))

    def set_quality(self, quality=None, automatic=None, zlib_level=None):
        parts = []
        if zlib_level is not None:
            parts.append("<ZLIB_COMPRESSION_LEVEL>{}</ZLIB_COMPRESSION_LEVEL>".format(zlib_level))
        if automatic is not None:
            parts.append("<IMG_QUALITY_AUTO>{}</IMG_QUALITY_AUTO>".format("true" if automatic else "false"))
        if quality is not None:
            parts.append("<IMG_QUALITY>{}</IMG_QUALITY>".format(quality))
        self.send(SESSION_PERF_PARAMS, "".join(parts))

    def next_packet(self):
        """(type, payload) of the next packet. An image packet counts its
        bytes as sent (compressed size) and is acknowledged when auto_ack."""
        frame = self.v.recv_frame()
        plain = self.v.decoder.read(frame)
        ptype, payload = self.v.decoder.decode(plain)
        if ptype == IMAGE:
            self.received += struct.unpack_from("<I", plain, 4)[0]
            if self.auto_ack:
                self.acknowledge()
        return ptype, payload

    def receive_frame(self):
        """The header of the next relayed frame, applied to the picture;
        other packets meanwhile go to self.others."""
        while True:
            ptype, payload = self.next_packet()
            if ptype != IMAGE:
                self.others.append((ptype, payload))
                continue
            header = FrameHeader(payload)
            self.counter.check(header)
            self.frames += 1
            self.picture.apply(header)
            return header

    def receive_whole_frame(self, max_frames=1000):
        for _ in range(max_frames):
            header = self.receive_frame()
            if header.whole:
                return header
        raise viewer.ProtocolError("no whole frame among {} frames".format(max_frames))

    def wait_for(self, ptype, max_packets=10000):
        """Payload of the next packet of ptype; frames meanwhile are applied."""
        for i, (got, payload) in enumerate(self.others):
            if got == ptype:
                del self.others[i]
                return payload
        for _ in range(max_packets):
            got, payload = self.next_packet()
            if got == ptype:
                return payload
            if got == IMAGE:
                header = FrameHeader(payload)
                self.counter.check(header)
                self.frames += 1
                try:
                    self.picture.apply(header)
                except Undecodable:
                    pass
            else:
                self.others.append((got, payload))
        raise viewer.ProtocolError("no packet {:#x} among {} packets".format(ptype, max_packets))

    def get_clipboard(self):
        self.send(GET_CLIPBOARD)
        return parse_clipboard_record(self.wait_for(GET_CLIPBOARD))


# --------------------------------------------------------------------------
# Tool


def decode_file(frames_path, out_path):
    picture = Picture()
    counter = FrameCounter()
    with open(frames_path, "rb") as f:
        data = f.read()
    pos = 0
    while pos < len(data):
        (n,) = struct.unpack_from("<I", data, pos)
        header = FrameHeader(data[pos + 4:pos + 4 + n])
        counter.check(header)
        picture.apply(header)
        pos += 4 + n
    with open(out_path, "wb") as f:
        f.write(struct.pack("<II", picture.width, picture.height))
        f.write(struct.pack("<{}I".format(len(picture.pixels)), *picture.pixels))
    return counter.expected - 1


def run_session(args, say):
    port = args.port or viewer.discover(args.unique_id, args.host, None, args.timeout)
    v = viewer.Viewer.connect(args.host, port, args.timeout)
    try:
        v.hello()
        v.auth_stage1(args.server_password)
        v.auth_stage2(aes=True, ecdh=True)
        v.login()
        v.client_ready()
        dv = DesktopViewer(v)
        dv.resume()
        dv.request_image(args.format)
        header = dv.receive_whole_frame()
        write_png(args.png, dv.picture)
        say("png: {} {}x{} (format {}, frame {})".format(args.png, header.width, header.height, header.format,
                                                          header.counter))
        if args.compare_ppm:
            width, height, rgb = read_ppm(args.compare_ppm)
            if (width, height) != (dv.picture.width, dv.picture.height):
                say("pixel match: size {}x{} differs".format(width, height))
                return 1
            got = dv.picture.rgb_bytes()
            same = sum(1 for i in range(0, len(rgb), 3) if rgb[i:i + 3] == got[i:i + 3])
            say("pixel match: {} of {}".format(same, width * height))
            return 0 if same == width * height else 1
        return 0
    finally:
        v.close()


def main(argv=None):
    parser = argparse.ArgumentParser(description="Test viewer: desktop")
    sub = parser.add_subparsers(dest="command", required=True)
    s = sub.add_parser("session")
    s.add_argument("--host", default="127.0.0.1")
    s.add_argument("--port", type=int)
    s.add_argument("--unique-id")
    s.add_argument("--server-password", required=True)
    s.add_argument("--format", type=int, default=RGB24, choices=DECODABLE)
    s.add_argument("--png", required=True)
    s.add_argument("--compare-ppm")
    s.add_argument("--timeout", type=float, default=15.0)
    d = sub.add_parser("decode")
    d.add_argument("frames")
    d.add_argument("out")
    args = parser.parse_args(argv)
    say = viewer._say
    try:
        if args.command == "decode":
            say("decoded {} frames".format(decode_file(args.frames, args.out)))
            return 0
        return run_session(args, say)
    except viewer.Refused as e:
        say("FAILED {}: {}".format(e.step, e.reply))
    except viewer.ProtocolError as e:
        say("FAILED protocol: {}".format(e))
    except (OSError, socket.timeout) as e:
        say("FAILED io: {}".format(e))
    return 1


if __name__ == "__main__":
    sys.exit(main())
