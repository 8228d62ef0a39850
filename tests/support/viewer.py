#!/usr/bin/python3
"""Test viewer: the technician's side of the session protocol.

Written from the protocol description alone, without the daemon's code, so
that a mistake shared by both ends cannot pass unnoticed. Standard library
plus python3-cryptography; run with /usr/bin/python3.

As a library:
    import viewer
    v = viewer.Viewer.connect("127.0.0.1", port)
    v.handshake(server_id=..., server_password=..., answer_mode=2,
                ecdh=True, aes=True, auth="pass", password="...")
    v.keepalive(7)
    port = viewer.discover("unique-id", udp_port=43212)

As a tool (one line per step on stdout, exit status 0 on success, 1 on a
refusal or protocol failure, 2 on bad arguments):
    viewer.py discover --port 43212 --unique-id ID
    viewer.py connect --host 127.0.0.1 --port N --server-id ID
        --server-password PW --answer-mode 2 [--ecdh] [--aes]
        --auth none|pass|ospass [--user U] [--password PW] --keepalives 3
        [--no-params] [--wrong-server-password PW] [--wrong-passwords N]
        [--after-ready hello|authstage1|authstage2|sessionstart ...]
    viewer.py connect --unique-id ID ...     (finds the port by discovery)
    viewer.py selftest                       (known-answer checks)
    viewer.py codec SCRIPT                   (codec commands, see run_codec_script)

Through the relay gateway stand-in, connect to its viewer port: the gateway
relays the bytes unchanged, so the protocol is the same as a direct one.
"""

import argparse
import base64
import hashlib
import hmac as std_hmac
import os
import socket
import struct
import sys
import time
import zlib

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

# --------------------------------------------------------------------------
# Packet types and limits

HELLO = 0x80000001
AUTH_STAGE1 = 0x80000002
AUTH_STAGE2 = 0x80000003
SESSION_START = 0x80000004
CLIENT_READY = 0x80000011
KEEP_ALIVE = 0x81000000
ANY_TYPE = 0xFFFFFFFF

HEADER_SIZE = 40
TAG_SIZE = 32
FLAG_COMPRESSED = 0x00000001
FLAG_TAGGED = 0x80000000
MAX_UNCOMPRESSED_PAYLOAD = 32
MAX_FRAME = 64 * 1024 * 1024
MAX_ORIGINAL_SIZE = 64 * 1024 * 1024

ACCOUNT_NAME = b"Administrator"
RANDOM_ALPHABET = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"


class ProtocolError(Exception):
    """A frame, packet or reply that the viewer cannot accept."""


class Refused(Exception):
    """The daemon answered a step with a failure reply."""

    def __init__(self, step, reply):
        super().__init__("{} refused: {}".format(step, reply))
        self.step = step
        self.reply = reply


# --------------------------------------------------------------------------
# Base64 with '-' as padding

_B64_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
_B64_VALUES = {c: i for i, c in enumerate(_B64_ALPHABET)}


def b64encode(data):
    if not data:
        return "---"
    return base64.b64encode(bytes(data)).decode("ascii").replace("=", "-")


def b64decode(text):
    """Decodes the dialect: '-' ends the text, unknown characters are skipped,
    a group left open at the end is dropped."""
    if isinstance(text, (bytes, bytearray)):
        text = bytes(text).decode("latin-1")
    out = bytearray()
    group = []
    for ch in text:
        if ch == "-":
            if group:
                acc = 0
                for v in group:
                    acc = (acc << 6) | v
                acc <<= 6 * (4 - len(group))
                out += acc.to_bytes(3, "big")[: max(1, len(group) - 1)]
            return bytes(out)
        v = _B64_VALUES.get(ch)
        if v is None:
            continue
        group.append(v)
        if len(group) == 4:
            acc = (group[0] << 18) | (group[1] << 12) | (group[2] << 6) | group[3]
            out += acc.to_bytes(3, "big")
            group = []
    return bytes(out)


# --------------------------------------------------------------------------
# Digests and the system's checksum


def _make_table():
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0xEDB88320 if c & 1 else c >> 1
        table.append(c)
    return table


_TABLE = _make_table()


def range_checksum(data, excluded=()):
    """The register shifts left, the top byte indexes the reflected table,
    bytes enter sign-extended at the low end, four zero bytes follow, and
    there is no final inversion. Excluded [start, end) ranges count as zeros."""
    r = 0xFFFFFFFF
    data = bytes(data)
    if excluded:
        buf = bytearray(data)
        for start, end in excluded:
            for i in range(max(0, start), min(end, len(buf))):
                buf[i] = 0
        data = bytes(buf)
    for b in data + b"\0\0\0\0":
        value = b | 0xFFFFFF00 if b & 0x80 else b
        r = (((r << 8) & 0xFFFFFFFF) | value) ^ _TABLE[r >> 24]
    return r


def checksum(data):
    return range_checksum(data)


def md5(data):
    return hashlib.md5(bytes(data)).digest()


def sha256(data):
    return hashlib.sha256(bytes(data)).digest()


def hmac_sha256(key, data, excluded=()):
    data = bytearray(data)
    for start, end in excluded:
        for i in range(max(0, start), min(end, len(data))):
            data[i] = 0
    return std_hmac.new(bytes(key), bytes(data), hashlib.sha256).digest()


def pbkdf2(password, salt, rounds, length):
    # Zero rounds give the same key as one.
    return hashlib.pbkdf2_hmac("sha256", _b(password), _b(salt), max(1, rounds), length)


def _b(value):
    if isinstance(value, str):
        return value.encode("latin-1")
    return bytes(value)


def random_string(n):
    # Test tool only: the secrets module draws from the system's CSPRNG.
    import secrets

    return "".join(secrets.choice(RANDOM_ALPHABET) for _ in range(n))


# --------------------------------------------------------------------------
# RC4, the stream cipher and the string cipher


class Rc4:
    """RC4 keyed once; each crypt call starts i and j at 0 on the keyed state."""

    def __init__(self, key):
        key = _b(key)
        if not 1 <= len(key) <= 256:
            raise ValueError("RC4 key must have 1 to 256 bytes")
        s = list(range(256))
        j = 0
        for i in range(256):
            j = (j + s[i] + key[i % len(key)]) & 0xFF
            s[i], s[j] = s[j], s[i]
        self._s = s

    def crypt(self, data):
        s = list(self._s)
        out = bytearray(len(data))
        i = j = 0
        for k, byte in enumerate(bytes(data)):
            i = (i + 1) & 0xFF
            j = (j + s[i]) & 0xFF
            s[i], s[j] = s[j], s[i]
            out[k] = byte ^ s[(s[i] + s[j]) & 0xFF]
        return bytes(out)


class StreamCipher:
    """AES counter mode: block i of the object's life is AES-ECB of the IV
    whose first eight bytes, as a little-endian number, are XORed with i.
    Every call starts on a fresh block. With tags, HMAC-SHA256 under the AES
    key over the ciphertext follows it."""

    def __init__(self, iv, key, with_tag):
        if len(iv) != 16:
            raise ValueError("IV must have 16 bytes")
        if len(key) not in (16, 24, 32):
            raise ValueError("Unsupported key length")
        self.iv = bytes(iv)
        self.key = bytes(key)
        self.with_tag = bool(with_tag)
        self.block = 0
        self._ecb = Cipher(algorithms.AES(self.key), modes.ECB()).encryptor()

    def _counters(self, blocks):
        """The next `blocks` counter blocks, built a byte column at a time
        (whole download blocks would take seconds one counter at a time):
        within a run of 65536 counters only the two low bytes change."""
        base = int.from_bytes(self.iv[:8], "little")
        if not hasattr(self, "_low"):
            low = [(base & 0xFFFF) ^ j for j in range(65536)]
            self._low = (bytes(v & 0xFF for v in low), bytes(v >> 8 for v in low))
        out = bytearray(16 * blocks)
        for i in range(8, 16):
            out[i::16] = bytes([self.iv[i]]) * blocks
        n, pos = self.block, 0
        while pos < blocks:
            first = n & 0xFFFF
            take = min(65536 - first, blocks - pos)
            upper = (base ^ (n & ~0xFFFF)).to_bytes(8, "little")
            end = 16 * (pos + take)
            out[16 * pos:end:16] = self._low[0][first:first + take]
            out[16 * pos + 1:end:16] = self._low[1][first:first + take]
            for i in range(2, 8):
                out[16 * pos + i:end:16] = bytes([upper[i]]) * take
            pos += take
            n = (n + take) & 0xFFFFFFFFFFFFFFFF
        return bytes(out)

    def transform(self, data):
        data = bytes(data)
        if not data:
            return b""
        blocks = (len(data) + 15) // 16
        counters = self._counters(blocks)
        self.block = (self.block + blocks) & 0xFFFFFFFFFFFFFFFF
        stream = self._ecb.update(counters)[: len(data)]
        return (int.from_bytes(data, "big") ^ int.from_bytes(stream, "big")).to_bytes(len(data), "big")

    def encrypt_data(self, data):
        if not data:
            raise ProtocolError("nothing to encipher")
        ct = self.transform(data)
        if self.with_tag:
            ct += hmac_sha256(self.key, ct)
        return ct

    def decrypt_data(self, data):
        """Returns the plain bytes, or None when the input is refused (the
        block number then stays where it was)."""
        data = bytes(data)
        if self.with_tag:
            if len(data) < TAG_SIZE:
                return None
            ct, tag = data[:-TAG_SIZE], data[-TAG_SIZE:]
            if not std_hmac.compare_digest(hmac_sha256(self.key, ct), tag):
                return None
            return self.transform(ct)
        if not data:
            return None
        return self.transform(data)


def string_encrypt(key, mode, text):
    """The string cipher's block for text (bytes) under key, in mode 0 (RC4
    over 16-bit units with a checksum) or 1 (AES counter mode with a tag)."""
    key = _b(key)
    text = _b(text)
    if mode == 0:
        count = len(text) + 1
        units = b"".join(struct.pack("<H", c) for c in text) + b"\0\0"
        block = struct.pack("<II", count, 0) + units
        block = block[:4] + struct.pack("<I", checksum(block)) + block[8:]
        return Rc4(key).crypt(block)
    aes_key = sha256(key)
    iv = os.urandom(16)
    body = iv + struct.pack("<I", len(text)) + StreamCipher(iv, aes_key, False).transform(text)
    return hmac_sha256(aes_key, body) + body


def string_decrypt(key, mode, block):
    """The text of a string-cipher block, or None when it is refused."""
    key = _b(key)
    block = bytes(block)
    if len(block) < 8:
        return None
    if mode != 0:
        if len(block) < 52:
            return None
        aes_key = sha256(key)
        if not std_hmac.compare_digest(hmac_sha256(aes_key, block[32:]), block[:32]):
            return None
        count = struct.unpack_from("<I", block, 48)[0]
        if count != len(block) - 52:
            return None
        return StreamCipher(block[32:48], aes_key, False).transform(block[52:])
    plain = Rc4(key).crypt(block)
    count, stored = struct.unpack_from("<II", plain, 0)
    if ((2 * count) & 0xFFFFFFFF) + 8 != len(block) or count < 1:
        return None
    if range_checksum(plain, [(4, 8)]) != stored:
        return None
    return bytes(plain[8 + 2 * k] for k in range(count - 1))


def string_encrypt_b64(key, mode, text):
    return b64encode(string_encrypt(key, mode, text))


def string_decrypt_b64(key, mode, text):
    return string_decrypt(key, mode, b64decode(text))


# --------------------------------------------------------------------------
# Packet codec


class PacketEncoder:
    """Header (40 bytes, little-endian), MD5 or tag form, zlib for payloads
    above 32 bytes, and once a cipher is set the stream cipher over the whole
    packet. pad_untagged makes an untagged cipher append 32 zero bytes, as the
    daemon's sender does; the viewer itself sends bare ciphertext."""

    def __init__(self, zlib_level=4, pad_untagged=False):
        self.sequence = 0
        self.hmac_key = None
        self.cipher = None
        self.zlib_level = zlib_level
        self.pad_untagged = pad_untagged

    def set_hmac_key(self, secret, salt, rounds):
        self.hmac_key = pbkdf2(secret, salt, rounds, 32)

    def encode(self, ptype, payload, encipher=True, tag_auth_stage1=False):
        """tag_auth_stage1: give an AuthStage1 packet a tag too (a restart
        after a refused answer, or a probe that must pass a receiver that
        requires tags); the usual form leaves AuthStage1 untagged."""
        payload = _b(payload)
        flags = 0
        body = payload
        if len(payload) > MAX_UNCOMPRESSED_PAYLOAD:
            body = zlib.compress(payload, self.zlib_level)
            flags |= FLAG_COMPRESSED
        seq = self.sequence
        self.sequence = (self.sequence + 1) & 0xFFFFFFFF
        tagged = self.hmac_key is not None and (ptype != AUTH_STAGE1 or tag_auth_stage1)
        if tagged:
            flags |= FLAG_TAGGED
            middle = os.urandom(16)
        else:
            middle = md5(body)
        head = struct.pack("<IIIII", ptype, len(body), len(payload), seq, flags) + middle
        head += struct.pack("<I", range_checksum(head + b"\0\0\0\0"))
        if tagged:
            packet = head + hmac_sha256(self.hmac_key, head + b"\0" * TAG_SIZE + body) + body
        else:
            packet = head + body
        if self.cipher is not None and encipher:
            packet = self.cipher.encrypt_data(packet)
            if not self.cipher.with_tag and self.pad_untagged:
                packet += b"\0" * TAG_SIZE
        return packet


class PacketDecoder:
    """Checks a received packet in the daemon's order: length, type,
    sequence, header checksum, size, tag requirement, integrity, inflation.
    peer_pads_untagged: an untagged cipher's frames end in 32 unused bytes
    (true for frames from the daemon)."""

    def __init__(self, peer_pads_untagged=True):
        self.sequence = 0
        self.hmac_key = None
        self.require_tags = False
        self.cipher = None
        self.peer_pads_untagged = peer_pads_untagged

    def set_keys(self, secret, salt, rounds, require_tags=True):
        self.require_tags = require_tags
        self.hmac_key = pbkdf2(secret, salt, rounds, 32)

    def read(self, frame, encipher=True):
        frame = bytes(frame)
        if self.cipher is None or not encipher:
            return frame
        if not self.cipher.with_tag and self.peer_pads_untagged:
            if len(frame) < TAG_SIZE:
                raise ProtocolError("enciphered frame shorter than its trailer")
            frame = frame[:-TAG_SIZE]
        plain = self.cipher.decrypt_data(frame)
        if plain is None:
            raise ProtocolError("stream cipher refused the frame")
        return plain

    def decode(self, data, expected=ANY_TYPE):
        """(type, payload) of a deciphered packet; raises ProtocolError."""
        data = bytes(data)
        if len(data) < HEADER_SIZE:
            raise ProtocolError("packet shorter than its header")
        ptype, size, original, seq, flags = struct.unpack_from("<IIIII", data, 0)
        if expected != ANY_TYPE and ptype != expected:
            raise ProtocolError("unexpected type {:#010x}, wanted {:#010x}".format(ptype, expected))
        if seq != self.sequence:
            raise ProtocolError("sequence {} != {}".format(self.sequence, seq))
        stored = struct.unpack_from("<I", data, 36)[0]
        computed = range_checksum(data[:36] + b"\0\0\0\0")
        if stored != computed:
            raise ProtocolError("header checksum {:#010x} != {:#010x}".format(stored, computed))
        tagged = bool(flags & FLAG_TAGGED)
        needed = HEADER_SIZE + size + (TAG_SIZE if tagged else 0)
        if len(data) < needed:
            raise ProtocolError("short packet: {} < {}".format(len(data), needed))
        # The daemon's AuthStage1 reply keeps the MD5 form even after an
        # earlier AuthStage1 gave the connection its keys.
        if self.require_tags and not tagged and ptype != AUTH_STAGE1:
            raise ProtocolError("untagged packet while tags are required")
        if tagged:
            if self.hmac_key is None:
                raise ProtocolError("tagged packet before any key")
            tag = data[HEADER_SIZE:HEADER_SIZE + TAG_SIZE]
            expect = hmac_sha256(self.hmac_key, data[:needed], [(HEADER_SIZE, HEADER_SIZE + TAG_SIZE)])
            if not std_hmac.compare_digest(tag, expect):
                raise ProtocolError("packet tag check failed")
            body = data[HEADER_SIZE + TAG_SIZE:needed]
        else:
            body = data[HEADER_SIZE:needed]
            if not std_hmac.compare_digest(md5(body), data[20:36]):
                raise ProtocolError("packet MD5 check failed")
        if flags & FLAG_COMPRESSED:
            if original > MAX_ORIGINAL_SIZE:
                raise ProtocolError("original size {} above the cap".format(original))
            try:
                inflater = zlib.decompressobj()
                payload = inflater.decompress(body, original + 1)
            except zlib.error as e:
                raise ProtocolError("inflate failed: {}".format(e))
            if len(payload) != original:
                raise ProtocolError("inflated {} bytes, header says {}".format(len(payload), original))
        else:
            payload = body
        self.sequence = (self.sequence + 1) & 0xFFFFFFFF
        return ptype, payload


# --------------------------------------------------------------------------
# Session keys


def derive_session_key(answer_mode, a, b, c):
    a, b, c = _b(a), _b(b), _b(c)
    if answer_mode <= 1:
        return md5(a + b":" + b + b":" + c).hex().upper().encode("ascii")
    return pbkdf2(b + b":" + c, a, 1024, 256)


def cipher_mode_for(answer_mode):
    return 0 if answer_mode <= 1 else 1


def gen_session_key_material(answer_mode, name, password, base):
    """The 256 bytes of key material made from a 256-character base, the
    same rule for the daemon's base (AuthStage1) and the viewer's (AuthStage2)."""
    k = _b(name) + b":" + _b(password)
    base = _b(base)
    if answer_mode <= 1:
        if len(base) != 256:
            raise ProtocolError("session base must have 256 characters")
        return Rc4(k).crypt(base)
    if len(base) < 256:
        raise ProtocolError("session base shorter than 256 characters")
    return pbkdf2(k, base, 4096, 256)


def cipher_from_key_material(material, key_size, with_tag):
    """Counter block = MD5 of the first quarter, key = SHA-256 of the rest,
    cut to 32, 24 or 16 bytes by the AES key size."""
    quarter = len(material) // 4
    iv = md5(material[:quarter])
    key = sha256(material[quarter:])
    length = {256: 32, 192: 24}.get(key_size, 16)
    return StreamCipher(iv, key[:length], with_tag)


def parse_salt(text):
    """(bytes, number) of a "base64:number" salt text, or None."""
    pieces = _b(text).split(b":")
    if len(pieces) != 2:
        return None
    raw = b64decode(pieces[0])
    if not raw or not pieces[1].isdigit():
        return None
    return raw, int(pieces[1])


def challenge_answer(method, challenge, server_password, hello_salt=None):
    """(answer text, account password) for "legacy", "enhanced" or "enhanced2"."""
    challenge = _b(challenge)
    password = _b(server_password)
    if method == "legacy":
        digest = md5(challenge + b":" + ACCOUNT_NAME + b":" + password).hex().upper()
        return b64encode(digest.encode("ascii")), password
    if method == "enhanced":
        digest = hmac_sha256(ACCOUNT_NAME + b":" + password, challenge).hex().upper()
        return b64encode(digest.encode("ascii")), password
    if method == "enhanced2":
        salt = parse_salt(hello_salt or "")
        if salt is None or salt[1] == 0:
            raise ProtocolError("unusable Hello salt")
        derived = pbkdf2(password, salt[0], salt[1] + 20000, 32)
        digest = hmac_sha256(ACCOUNT_NAME + b":" + derived, challenge).hex().upper()
        return b64encode(digest.encode("ascii")), derived
    raise ValueError("unknown answer method " + method)


def default_method(answer_mode):
    return {0: "legacy", 1: "enhanced"}.get(answer_mode, "enhanced2")


# --------------------------------------------------------------------------
# ECDH on secp521r1 with the hybrid point text


class KeyExchange:
    def __init__(self):
        self._key = ec.generate_private_key(ec.SECP521R1())

    def public_text(self):
        point = self._key.public_key().public_bytes(serialization.Encoding.X962,
                                                    serialization.PublicFormat.UncompressedPoint)
        return b64encode(bytes([6 | (point[-1] & 1)]) + point[1:])

    def shared_secret(self, peer_text):
        raw = b64decode(peer_text)
        if not raw:
            raise ProtocolError("empty peer key")
        if raw[0] in (6, 7):
            if (raw[0] & 1) != (raw[-1] & 1):
                raise ProtocolError("hybrid point parity mismatch")
            raw = b"\x04" + raw[1:]
        try:
            peer = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP521R1(), raw)
        except ValueError as e:
            raise ProtocolError("peer key is no point of the curve: {}".format(e))
        return self._key.exchange(ec.ECDH(), peer)


# --------------------------------------------------------------------------
# Flat element text


def element(text, name):
    """Value of <name>...</name> (or "" for <name/>), None when absent."""
    text = _b(text)
    name = _b(name)
    opening = b"<" + name + b">"
    p = text.find(opening)
    if p < 0:
        return b"" if text.find(b"<" + name + b"/>") >= 0 else None
    start = p + len(opening)
    q = text.find(b"</" + name + b">", start)
    return text[start:] if q < 0 else text[start:q]


def element_text(text, name):
    value = element(text, name)
    return None if value is None else value.decode("latin-1")


def is_failure(reply):
    return _b(reply).startswith(b"<FAILED/>")


# --------------------------------------------------------------------------
# Discovery


def discovery_query(unique_id):
    digest = sha256(_b(unique_id)).hex().upper()
    return "<query><cmd>tcp_p2p_discovery</cmd><shuid>{}</shuid></query>".format(digest).encode("ascii")


DISCOVERY_PORTS = range(43212, 43228)


def discover(unique_id, host="127.0.0.1", udp_port=None, timeout=5.0):
    """The TCP port from the discovery answer; raises ProtocolError.

    Without a UDP port the query goes to every port a daemon may have
    taken, and answers for other computers are passed over."""
    expected = sha256(_b(unique_id)).hex().upper().encode("ascii")
    ports = DISCOVERY_PORTS if udp_port is None else [udp_port]
    deadline = time.monotonic() + timeout
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        for p in ports:
            s.sendto(discovery_query(unique_id), (host, p))
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise ProtocolError("no discovery answer within {} s".format(timeout))
            s.settimeout(left)
            try:
                data, _ = s.recvfrom(4096)
            except socket.timeout:
                raise ProtocolError("no discovery answer within {} s".format(timeout))
            if element(data, "shuid") != expected:
                continue
            port = element(data, "port")
            if port is None or not port.isdigit() or not 0 < int(port) < 65536:
                raise ProtocolError("discovery answer without a port")
            return int(port)


# --------------------------------------------------------------------------
# The viewer


class Viewer:
    """One viewer connection. Each step method sends one packet and returns
    the daemon's reply text (bytes); a failure reply raises Refused."""

    def __init__(self, sock, say=None):
        self.sock = sock
        self.say = say or (lambda line: None)
        self.encoder = PacketEncoder()
        self.decoder = PacketDecoder(peer_pads_untagged=True)
        self.others = []          # packets of other types met while waiting
        self.answer_mode = 2
        self.account_password = b""
        self.server_password = b""
        self.challenge = b""
        self.hello_salt = b""
        self.session_id = b""
        self.agent_material = None    # daemon -> viewer key material
        self.viewer_material = None   # viewer -> daemon key material
        self.session_info = b""
        self.session_starts = 0
        self.auth_type = None
        self._aes = None              # (key size, tags) asked for in AuthStage2
        self._ecdh = None             # (agent exchange, viewer exchange)

    @classmethod
    def connect(cls, host, port, timeout=15.0, say=None):
        sock = socket.create_connection((host, port), timeout=timeout)
        sock.settimeout(timeout)
        return cls(sock, say)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    # -- frames --

    def send_frame(self, data):
        self.sock.sendall(struct.pack(">I", len(data)) + data)

    def _read_exact(self, n):
        buf = bytearray()
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                raise ProtocolError("connection closed by the daemon")
            buf += chunk
        return bytes(buf)

    def recv_frame(self):
        while True:
            length = struct.unpack(">I", self._read_exact(4))[0]
            if length == 0:
                continue
            if length > MAX_FRAME:
                raise ProtocolError("frame of {} bytes above the cap".format(length))
            return self._read_exact(length)

    def send(self, ptype, payload, encipher=True, tag_auth_stage1=False):
        self.send_frame(self.encoder.encode(ptype, _b(payload), encipher, tag_auth_stage1))

    def recv(self, ptype, encipher=True):
        """Payload of the next packet of ptype; packets of other types that
        arrive first are decoded (they use up sequence numbers and cipher
        blocks) and kept in self.others."""
        while True:
            frame = self.recv_frame()
            got, payload = self.decoder.decode(self.decoder.read(frame, encipher))
            if got == ptype:
                return payload
            self.others.append((got, payload))

    def exchange(self, step, ptype, payload, encipher_send=True, encipher_reply=True, tag_auth_stage1=False):
        self.send(ptype, payload, encipher_send, tag_auth_stage1)
        reply = self.recv(ptype, encipher_reply)
        if is_failure(reply):
            raise Refused(step, reply.decode("latin-1"))
        return reply

    # -- handshake steps --

    def hello(self, payload=b"<HELLO/>"):
        reply = self.exchange("hello", HELLO, payload)
        self.challenge = element(reply, "challenge") or b""
        self.hello_salt = element(reply, "salt") or b""
        if len(self.challenge) != 256:
            raise ProtocolError("challenge of {} characters".format(len(self.challenge)))
        self.say("hello: ok, server id {}".format((element(reply, "sid") or b"").decode("latin-1")))
        return reply

    def _auth_stage1_payload(self, server_password, answer_mode, method, mode_text, answer=None,
                             session_request=None):
        """(payload, account password) answering the stored challenge."""
        computed, account_password = challenge_answer(method, self.challenge, server_password, self.hello_salt)
        if answer is None:
            answer = computed
        key = derive_session_key(answer_mode, self.challenge, ACCOUNT_NAME, account_password)
        if session_request is None:
            session_request = string_encrypt_b64(key, cipher_mode_for(answer_mode),
                                                 "<MODE>{}</MODE>".format(mode_text))
        payload = "<ANSWER>{}</ANSWER><ANSWER_MODE>{}</ANSWER_MODE><SESSION_REQ>{}</SESSION_REQ>".format(
            answer, answer_mode, session_request)
        return payload, account_password

    def auth_stage1(self, server_password, answer_mode=2, method=None, mode_text="desktop",
                    answer=None, session_request=None, tag=False):
        """Answers the challenge; always sends ANSWER_MODE. tag: send the
        packet with a tag under the keys of an earlier, refused AuthStage1
        (a daemon that requires tags from then on takes no other form)."""
        self.answer_mode = answer_mode
        self.server_password = _b(server_password)
        method = method or default_method(answer_mode)
        payload, self.account_password = self._auth_stage1_payload(server_password, answer_mode, method, mode_text,
                                                                   answer, session_request)
        try:
            reply = self.exchange("authstage1", AUTH_STAGE1, payload, tag_auth_stage1=tag)
        except Refused:
            self._apply_authentication_keys(None, None)
            raise
        self.session_id = element(reply, "id") or b""
        key = derive_session_key(answer_mode, self.session_id, ACCOUNT_NAME, self.account_password)
        base = string_decrypt_b64(key, cipher_mode_for(answer_mode), element(reply, "session") or b"")
        if base is None:
            raise ProtocolError("cannot decipher the session key")
        self.agent_material = gen_session_key_material(answer_mode, ACCOUNT_NAME, self.account_password, base)
        info = string_decrypt_b64(self.agent_material, cipher_mode_for(answer_mode),
                                  element(reply, "sessioninfo") or b"")
        if info is None:
            raise ProtocolError("cannot decipher the session parameters")
        self.session_info = info
        ass = parse_salt(element(info, "ass") or b"")
        vss = parse_salt(element(info, "vss") or b"")
        if ass is None or vss is None:
            raise ProtocolError("session parameters without usable salts")
        self._apply_authentication_keys(ass, vss)
        self.say("authstage1: ok ({}), answer mode {}".format(method, answer_mode))
        return reply

    def restart_after_refused_answer(self, server_password):
        """After a refused AuthStage1 the daemon keys its tags with zero salts
        and its own server password (answer modes above 1), so a viewer that
        starts again with a new Hello must key its tags the same way."""
        self.server_password = _b(server_password)
        self._apply_authentication_keys(None, None)

    def _apply_authentication_keys(self, ass, vss):
        # The daemon keys the tags with the server password and the salts
        # of its parameters only for answer modes above 1; otherwise (and
        # with zero salts after a failed answer) as below.
        if self.answer_mode > 1:
            zero = (b"\0" * 64, 0)
            ass = ass or zero
            vss = vss or zero
            self.encoder.set_hmac_key(self.server_password, vss[0], vss[1] + 20000)
            self.decoder.set_keys(self.server_password, ass[0], ass[1] + 20000, True)
        else:
            self.encoder.set_hmac_key(b"", b"", 0)
            self.decoder.set_keys(b"", b"", 0, True)

    def _session_key_payload(self):
        """(SESSION element, its 256-character base) of a fresh viewer key."""
        base = random_string(256)
        key = derive_session_key(self.answer_mode, self.session_id, ACCOUNT_NAME, self.account_password)
        return "<SESSION>{}</SESSION>".format(
            string_encrypt_b64(key, cipher_mode_for(self.answer_mode), base)), base

    def auth_stage2(self, aes=True, ecdh=False, key_size=256, tags=True, viewer_version="1.0.0",
                    request_id="viewer-test", params=True):
        payload, base = self._session_key_payload()
        self.viewer_material = gen_session_key_material(self.answer_mode, ACCOUNT_NAME, self.account_password,
                                                        base)
        cmode = cipher_mode_for(self.answer_mode)
        if params:
            inner = "<aes_supported>{}</aes_supported>".format("true" if aes else "false")
            inner += "<aes_key_size>{}</aes_key_size>".format(key_size)
            inner += "<aes_hmac_supported>{}</aes_hmac_supported>".format("true" if tags else "false")
            if ecdh:
                if element(self.session_info, "supports_diffie_hellman_key_exchange") != b"true":
                    raise ProtocolError("daemon offers no key exchange")
                self._ecdh = (KeyExchange(), KeyExchange())
                inner += "<client_supports_diffie_hellman_key_exchange>true"
                inner += "</client_supports_diffie_hellman_key_exchange>"
                inner += "<agent_enc_key_dhkx_viewer_pk>{}</agent_enc_key_dhkx_viewer_pk>".format(
                    self._ecdh[0].public_text())
                inner += "<viewer_enc_key_dhkx_viewer_pk>{}</viewer_enc_key_dhkx_viewer_pk>".format(
                    self._ecdh[1].public_text())
            inner += "<viewer_version>{}</viewer_version><request_id>{}</request_id>".format(
                viewer_version, request_id)
            pkey = derive_session_key(self.answer_mode, base, ACCOUNT_NAME, self.account_password)
            payload += "<PARAMS>{}</PARAMS>".format(string_encrypt_b64(pkey, cmode, inner))
        self._aes = (key_size, tags) if (aes and params) else None
        reply = self.exchange("authstage2", AUTH_STAGE2, payload)
        self.say("authstage2: ok, aes {}, ecdh {}".format("on" if self._aes else "off",
                                                         "on" if self._ecdh else "off"))
        return reply

    def _turn_on_encryption(self):
        if self._aes is None or self.encoder.cipher is not None:
            return
        key_size, tags = self._aes
        agent, viewer = self.agent_material, self.viewer_material
        if self._ecdh is not None:
            info = self.session_info
            agent_rounds = int(element(info, "agent_enc_key_deriv_rounds") or b"0")
            viewer_rounds = int(element(info, "viewer_enc_key_deriv_rounds") or b"0")
            agent = pbkdf2(agent, self._ecdh[0].shared_secret(element(info, "agent_enc_key_dhkx_agent_pk")),
                           agent_rounds, len(agent))
            viewer = pbkdf2(viewer, self._ecdh[1].shared_secret(element(info, "viewer_enc_key_dhkx_agent_pk")),
                            viewer_rounds, len(viewer))
        self.encoder.cipher = cipher_from_key_material(viewer, key_size, tags)
        self.decoder.cipher = cipher_from_key_material(agent, key_size, tags)

    def session_start(self, payload=b"<SESSION_START/>"):
        """One SessionStart; returns the reply. The daemon turns encryption on
        while it handles the first one, and leaves a reply unenciphered while
        it has counted at most one password attempt."""
        self.session_starts += 1
        counted = self.session_starts if self.auth_type in (None, 1, 2) else 0
        plain_reply = self.session_starts == 1 or counted <= 1
        self.send(SESSION_START, payload)
        self._turn_on_encryption()
        reply = self.recv(SESSION_START, encipher=not plain_reply)
        if element(reply, "AUTH_REQUIRED") is not None:
            value = element(reply, "AUTH_TYPE") or b""
            self.auth_type = int(value) if value.isdigit() else None
        if is_failure(reply):
            raise Refused("sessionstart", reply.decode("latin-1"))
        return reply

    @staticmethod
    def credentials(auth, password, user=""):
        creds = "<CRED>1</CRED>"
        if auth == "ospass":
            creds += "<USER>{}</USER>".format(user)
        if auth == "pass":
            # The master password travels as the upper-case hexadecimal
            # SHA-256 of its text; the daemon stores a hash of exactly that.
            creds += "<PASS>{}</PASS>".format(hashlib.sha256(password.encode()).hexdigest().upper())
        else:
            creds += "<PASS>{}</PASS>".format(password)
        return creds

    def stream_state(self, timeout=5.0):
        """"end of stream" when the daemon closes the connection within the
        time-out, else what it did instead."""
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(1)
        except socket.timeout:
            return "stream still open"
        except ConnectionResetError:
            return "end of stream (reset)"
        return "end of stream" if not data else "more data after the reply"

    def login(self, auth="none", password="", user="", wrong_passwords=0):
        """SessionStart without credentials, then with them when asked.
        wrong_passwords: that many SessionStarts carry a wrong password, from
        the first one on, before the right one is sent; a refusal among them
        is followed by a look at whether the daemon closed the connection."""
        for attempt in range(1, wrong_passwords + 1):
            try:
                reply = self.session_start(self.credentials(auth, "not-" + password, user))
            except Refused:
                self.say("sessionstart: wrong password {} refused, {}".format(attempt, self.stream_state()))
                raise
            self.say("sessionstart: wrong password {} -> {}".format(attempt, reply.decode("latin-1")))
            if element(reply, "AUTH_REQUIRED") is None:
                raise ProtocolError("a wrong password was not refused")
        if wrong_passwords:
            reply = self.session_start(self.credentials(auth, password, user))
            if not reply.startswith(b"<OK/>"):
                raise Refused("sessionstart", reply.decode("latin-1"))
            self.say("sessionstart: ok, right password after {} wrong".format(wrong_passwords))
            return reply
        reply = self.session_start()
        if reply.startswith(b"<OK/>"):
            self.say("sessionstart: ok, no password asked")
            return reply
        if element(reply, "AUTH_REQUIRED") is None:
            raise ProtocolError("unexpected SessionStart reply")
        self.say("sessionstart: password asked, method {}".format(self.auth_type))
        if auth == "none":
            raise Refused("sessionstart", reply.decode("latin-1"))
        reply = self.session_start(self.credentials(auth, password, user))
        if not reply.startswith(b"<OK/>"):
            raise Refused("sessionstart", reply.decode("latin-1"))
        self.say("sessionstart: ok, {} accepted".format("OS password" if auth == "ospass" else "master password"))
        return reply

    def client_ready(self):
        reply = self.exchange("clientready", CLIENT_READY,
                              "<SESSION_TOKEN>{}</SESSION_TOKEN><VIEWER_UID>test-viewer</VIEWER_UID>".format(
                                  self.session_id.decode("latin-1")))
        self.say("clientready: ok")
        return reply

    def keepalive(self, seq=None):
        payload = "<KEEPALIVE/>" if seq is None else "<seq>{}</seq>".format(seq)
        reply = self.exchange("keepalive", KEEP_ALIVE, payload)
        expected = b"<OK/>" if seq is None else "<OK/><SEQ>{}</SEQ>".format(seq).encode("ascii")
        if reply != expected:
            raise ProtocolError("keepalive reply {!r}".format(reply))
        self.say("keepalive: ok" if seq is None else "keepalive {}: ok".format(seq))
        return reply

    def probe_after_ready(self, step, seq):
        """Sends one handshake packet of the given step in the established
        session, well formed and tagged so that it reaches its handler, then
        a KeepAlive. Returns the replies of the step's type that came before
        the KeepAlive's answer; the daemon answers in order, so any reply to
        the probe would have arrived by then."""
        if step == "hello":
            ptype, payload = HELLO, "<HELLO/>"
        elif step == "authstage1":
            ptype = AUTH_STAGE1
            payload, _ = self._auth_stage1_payload(self.server_password, self.answer_mode,
                                                   default_method(self.answer_mode), "desktop")
        elif step == "authstage2":
            ptype, payload = AUTH_STAGE2, self._session_key_payload()[0]
        elif step == "sessionstart":
            ptype, payload = SESSION_START, "<SESSION_START/>"
        else:
            raise ValueError("unknown step " + step)
        seen = len(self.others)
        self.send(ptype, payload, tag_auth_stage1=True)
        self.keepalive(seq)
        return [p for t, p in self.others[seen:] if t == ptype]

    def handshake(self, server_password, answer_mode=2, method=None, ecdh=False, aes=False, key_size=256,
                  tags=True, auth="none", password="", user="", mode_text="desktop"):
        self.hello()
        self.auth_stage1(server_password, answer_mode, method, mode_text)
        self.auth_stage2(aes=aes, ecdh=ecdh, key_size=key_size, tags=tags)
        self.login(auth, password, user)
        self.client_ready()


# --------------------------------------------------------------------------
# Known-answer checks


def selftest():
    checks = [
        ("checksum abc", checksum(b"abc") == 0x6953736B),
        ("checksum empty", checksum(b"") == 0x53F2F62D),
        ("checksum 0x80", checksum(b"\x80") == 0xED2CAE6E),
        ("range checksum", range_checksum(b"12345678", [(4, 8)]) == checksum(b"1234\0\0\0\0")),
        ("base64 M", b64encode(b"M") == "TQ--" and b64decode("TQ--") == b"M"),
        ("base64 Ma", b64encode(b"Ma") == "TWE-"),
        ("base64 empty", b64encode(b"") == "---" and b64decode("---") == b""),
        ("base64 open group", b64decode("TQ") == b"" and b64decode("TQ==") == b""),
        ("base64 stops", b64decode("QUJD-REVG") == b"ABC" and b64decode("TWFuTWE=") == b"Man"),
        ("base64 skips", b64decode("TW Fu") == b"Man"),
        ("hmac rfc4231", hmac_sha256(b"\x0b" * 20, b"Hi There").hex()
         == "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"),
        ("derive key md5", derive_session_key(1, "abc", "def", "ghi") == md5(b"abc:def:ghi").hex().upper().encode()),
        ("rc4 vector", Rc4(b"Key").crypt(b"Plaintext").hex() == "bbf316e8d940af0ad3"),
    ]
    for mode in (0, 1):
        for text in (b"", b"x", b"\xc3 text"):
            block = string_encrypt(b"k", mode, text)
            checks.append(("string cipher {} {!r}".format(mode, text), string_decrypt(b"k", mode, block) == text))
    enc = PacketEncoder()
    dec = PacketDecoder()
    for size in (0, 32, 33, 5000):
        payload = os.urandom(size)
        checks.append(("codec {}".format(size), dec.decode(enc.encode(7, payload)) == (7, payload)))
    failed = [name for name, ok in checks if not ok]
    for name, ok in checks:
        print("{} {}".format("ok" if ok else "FAIL", name))
    return 1 if failed else 0


# --------------------------------------------------------------------------
# Codec script, for cross-checks with other implementations


def _hex(text):
    return b"" if text == "." else bytes.fromhex(text)


def _out(data):
    return data.hex() if data else "."


def run_codec_script(lines):
    """Runs one command per line and returns one result line per command.

    Byte arguments are hex ("." for none). Commands and results:
      b64enc HEX                       -> b64 TEXT
      b64dec TEXT                      -> bytes HEX
      checksum HEX [START END]...      -> u32 XXXXXXXX (ranges excluded)
      hmac KEYHEX HEX [START END]...   -> bytes HEX
      pbkdf2 PWHEX SALTHEX ROUNDS LEN  -> bytes HEX
      strenc MODE KEYHEX TEXTHEX       -> b64 TEXT
      strdec MODE KEYHEX B64           -> bytes HEX | fail
      stream NAME IVHEX KEYHEX TAG     -> ok          (a named stream cipher)
      senc NAME HEX | sdec NAME HEX    -> bytes HEX | fail
      enc-hmac SECRETHEX SALTHEX ROUNDS               -> ok
      enc-cipher IVHEX KEYHEX TAG PAD                 -> ok
      encode TYPE HEX [plain]                         -> frame HEX
      dec-keys SECRETHEX SALTHEX ROUNDS REQUIRE       -> ok
      dec-cipher IVHEX KEYHEX TAG PADDED              -> ok
      decode EXPECTED HEX [plain]                     -> packet TYPE HEX | fail REASON
      ecdh PEERTEXT                    -> ecdh OWNTEXT SECRETHEX
      derive MODE AHEX BHEX CHEX       -> bytes HEX
    Numbers may be given in hex with 0x.
    """
    encoder = PacketEncoder()
    decoder = PacketDecoder()
    streams = {}
    results = []
    for line in lines:
        words = line.split()
        if not words or words[0].startswith("#"):
            continue
        cmd, args = words[0], words[1:]
        num = lambda t: int(t, 0)  # noqa: E731
        try:
            if cmd == "b64enc":
                results.append("b64 " + b64encode(_hex(args[0])))
            elif cmd == "b64dec":
                results.append("bytes " + _out(b64decode(args[0] if args else "")))
            elif cmd == "checksum":
                ranges = [(num(args[i]), num(args[i + 1])) for i in range(1, len(args) - 1, 2)]
                results.append("u32 {:08X}".format(range_checksum(_hex(args[0]), ranges)))
            elif cmd == "hmac":
                ranges = [(num(args[i]), num(args[i + 1])) for i in range(2, len(args) - 1, 2)]
                results.append("bytes " + _out(hmac_sha256(_hex(args[0]), _hex(args[1]), ranges)))
            elif cmd == "pbkdf2":
                results.append("bytes " + _out(pbkdf2(_hex(args[0]), _hex(args[1]), num(args[2]), num(args[3]))))
            elif cmd == "strenc":
                results.append("b64 " + string_encrypt_b64(_hex(args[1]), num(args[0]), _hex(args[2])))
            elif cmd == "strdec":
                text = string_decrypt_b64(_hex(args[1]), num(args[0]), args[2])
                results.append("fail" if text is None else "bytes " + _out(text))
            elif cmd == "stream":
                streams[args[0]] = StreamCipher(_hex(args[1]), _hex(args[2]), args[3] == "1")
                results.append("ok")
            elif cmd == "senc":
                results.append("bytes " + _out(streams[args[0]].encrypt_data(_hex(args[1]))))
            elif cmd == "sdec":
                plain = streams[args[0]].decrypt_data(_hex(args[1]))
                results.append("fail" if plain is None else "bytes " + _out(plain))
            elif cmd == "enc-hmac":
                encoder.set_hmac_key(_hex(args[0]), _hex(args[1]), num(args[2]))
                results.append("ok")
            elif cmd == "enc-cipher":
                encoder.cipher = StreamCipher(_hex(args[0]), _hex(args[1]), args[2] == "1")
                encoder.pad_untagged = args[3] == "1"
                results.append("ok")
            elif cmd == "encode":
                frame = encoder.encode(num(args[0]), _hex(args[1]), not (len(args) > 2 and args[2] == "plain"))
                results.append("frame " + _out(frame))
            elif cmd == "dec-keys":
                decoder.set_keys(_hex(args[0]), _hex(args[1]), num(args[2]), args[3] == "1")
                results.append("ok")
            elif cmd == "dec-cipher":
                decoder.cipher = StreamCipher(_hex(args[0]), _hex(args[1]), args[2] == "1")
                decoder.peer_pads_untagged = args[3] == "1"
                results.append("ok")
            elif cmd == "decode":
                try:
                    plain = not (len(args) > 2 and args[2] == "plain")
                    ptype, payload = decoder.decode(decoder.read(_hex(args[1]), plain), num(args[0]))
                    results.append("packet {:08X} {}".format(ptype, _out(payload)))
                except ProtocolError as e:
                    results.append("fail " + str(e).replace(" ", "_"))
            elif cmd == "ecdh":
                kx = KeyExchange()
                try:
                    secret = kx.shared_secret(args[0])
                    results.append("ecdh {} {}".format(kx.public_text(), _out(secret)))
                except ProtocolError as e:
                    results.append("fail " + str(e).replace(" ", "_"))
            elif cmd == "derive":
                results.append("bytes " + _out(derive_session_key(num(args[0]), _hex(args[1]), _hex(args[2]),
                                                                  _hex(args[3]))))
            else:
                results.append("error unknown command " + cmd)
        except (IndexError, ValueError, KeyError) as e:
            results.append("error {}".format(e).replace("\n", " "))
    return results


# --------------------------------------------------------------------------
# Command line


def _say(line):
    print(line, flush=True)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Test viewer for the session protocol")
    sub = parser.add_subparsers(dest="command", required=True)

    d = sub.add_parser("discover")
    d.add_argument("--host", default="127.0.0.1")
    d.add_argument("--port", type=int, default=43212)
    d.add_argument("--unique-id", required=True)
    d.add_argument("--timeout", type=float, default=5.0)

    c = sub.add_parser("connect")
    c.add_argument("--host", default="127.0.0.1")
    c.add_argument("--port", type=int, help="TCP port (direct, or the gateway's viewer port)")
    c.add_argument("--unique-id", help="find the port by UDP discovery")
    c.add_argument("--udp-port", type=int, default=None,
                   help="default: every port of 43212 to 43227")
    c.add_argument("--server-id", default="", help="checked against the id in Hello when given")
    c.add_argument("--server-password", required=True)
    c.add_argument("--answer-mode", type=int, default=2)
    c.add_argument("--answer-method", choices=["legacy", "enhanced", "enhanced2"],
                   help="default: legacy for mode 0, enhanced for 1, enhanced2 above")
    c.add_argument("--session-mode", default="desktop", help="MODE text of the session request")
    c.add_argument("--ecdh", action="store_true")
    c.add_argument("--aes", action="store_true")
    c.add_argument("--aes-key-size", type=int, default=256)
    c.add_argument("--no-aes-tags", action="store_true")
    c.add_argument("--auth", choices=["none", "pass", "ospass"], default="none")
    c.add_argument("--user", default="")
    c.add_argument("--password", default="")
    c.add_argument("--no-params", action="store_true", help="AuthStage2 without the PARAMS element")
    c.add_argument("--wrong-server-password",
                   help="answer the first challenge with this password, expect the refusal, then start "
                        "again on the same connection with the right one")
    c.add_argument("--wrong-passwords", type=int, default=0,
                   help="SessionStarts with a wrong password before the right one")
    c.add_argument("--after-ready", action="append", default=[],
                   choices=["hello", "authstage1", "authstage2", "sessionstart"],
                   help="after ClientReady, send this handshake packet and a KeepAlive; "
                        "the packet must get no reply")
    c.add_argument("--keepalives", type=int, default=0)
    c.add_argument("--timeout", type=float, default=15.0)

    sub.add_parser("selftest")
    k = sub.add_parser("codec")
    k.add_argument("script", help="file of codec commands ('-' for standard input)")

    args = parser.parse_args(argv)
    if args.command == "selftest":
        return selftest()
    if args.command == "codec":
        if args.script == "-":
            lines = sys.stdin.read().splitlines()
        else:
            with open(args.script, encoding="ascii") as f:
                lines = f.read().splitlines()
        for result in run_codec_script(lines):
            print(result)
        return 0

    try:
        if args.command == "discover":
            port = discover(args.unique_id, args.host, args.port, args.timeout)
            _say("discover: port {}".format(port))
            return 0

        port = args.port
        if port is None:
            if not args.unique_id:
                parser.error("connect needs --port or --unique-id")
            port = discover(args.unique_id, args.host, args.udp_port, args.timeout)
            _say("discover: port {}".format(port))
        viewer = Viewer.connect(args.host, port, args.timeout, _say)
        _say("connect: {}:{}".format(args.host, port))
        try:
            reply = viewer.hello()
            if args.server_id and element(reply, "sid") != args.server_id.encode("latin-1"):
                raise ProtocolError("Hello names another server id")
            restart = False
            if args.wrong_server_password is not None:
                try:
                    viewer.auth_stage1(args.wrong_server_password, args.answer_mode, args.answer_method,
                                       args.session_mode)
                except Refused as e:
                    _say("authstage1: wrong server password refused: {}".format(e.reply))
                else:
                    raise ProtocolError("the wrong server password was accepted")
                viewer.restart_after_refused_answer(args.server_password)
                viewer.hello()
                restart = True
            viewer.auth_stage1(args.server_password, args.answer_mode, args.answer_method, args.session_mode,
                               tag=restart)
            viewer.auth_stage2(aes=args.aes, ecdh=args.ecdh, key_size=args.aes_key_size,
                               tags=not args.no_aes_tags, params=not args.no_params)
            viewer.login(args.auth, args.password, args.user, args.wrong_passwords)
            viewer.client_ready()
            seq = 0
            for step in args.after_ready:
                seq += 1
                answered = viewer.probe_after_ready(step, seq)
                if answered:
                    raise ProtocolError("{} after ClientReady was answered: {!r}".format(step, answered[0]))
                _say("after ready: {} got no reply, keepalive {} answered".format(step, seq))
            for _ in range(args.keepalives):
                seq += 1
                viewer.keepalive(seq)
        finally:
            viewer.close()
        _say("done")
        return 0
    except Refused as e:
        _say("FAILED {}: {}".format(e.step, e.reply))
    except ProtocolError as e:
        _say("FAILED protocol: {}".format(e))
    except (OSError, socket.timeout) as e:
        _say("FAILED network: {}".format(e))
    return 1


if __name__ == "__main__":
    sys.exit(main())
