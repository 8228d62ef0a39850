#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into tests/fuzz/corpus/<target>/.

Each seed is a small, well-formed input in the target's own input layout
(see the comment at the top of each target), so that a short run starts
from the paths a peer really takes. Run it again after changing a layout.
"""
import hashlib
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def rec(data):
    """A record: u16 little-endian length, then the bytes."""
    if isinstance(data, str):
        data = data.encode()
    return struct.pack("<H", len(data)) + data


def write(target, seeds):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name in os.listdir(folder):
        os.remove(os.path.join(folder, name))
    for name, data in seeds.items():
        if isinstance(data, str):
            data = data.encode()
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


write("base64", {
    "text": "SGVsbG8gd29ybGQ-",
    "padded": "YQ--",
    "empty": "---",
    "spaced": " QU\nJD=\tRA--",
})

write("tag_text", {
    "uniqueid": rec("server_uniqueid") + b"<server_uniqueid>a-b-eu-c-d-e</server_uniqueid>",
    "hex": rec("ip_update_interval") + b"<ip_update_interval>0x1F</ip_update_interval>",
    "bool": rec("restartservice") + b"<restartservice>TRUE</restartservice>",
    "entities": rec("cmd") + b"<cmd>&amp;lt;&#x41;&#x00;&#x42</cmd>",
})

write("packet_elements", {
    "answer": rec("ANSWER") + rec("QUJD") + b"<ANSWER_MODE>2</ANSWER_MODE>",
    "empty": rec("CRED") + rec("") + b"<PASS>secret</PASS>",
    "number": rec("ANSWER_MODE") + rec("-17") + b"<ANSWER_MODE/>",
})


def general(kind, body):
    return struct.pack("<I", kind) + body


write("general_messages", {
    "control": general(1, bytes(range(28)) + bytes(range(28, 56)) + b"\x01\x02"),
    "image_format": general(4, struct.pack("<IIBB2sI", 1920, 1080, 3, 1, b"\0\0", 0)),
    "image_quality": general(5, struct.pack("<II", 80, 1)),
    "clipboard": general(10, struct.pack("<IIII", 1, 5, 0, 0) + b"hello"),
    "monitors": general(8, b"<monitors><monitor device=\"0\"/></monitors>"),
})

write("pipe_messages", {
    "framed": b"\x01" + rec(general(8, b"<monitors/>")) + b"\x01" + rec(general(5, struct.pack("<II", 80, 1))) + b"\x01",
    "spoiled": b"\x01" + rec(general(10, b"x")) + b"\x00",
    "raw": b"\x00" + struct.pack("<I", 5) + b"hello" + bytes(32),
    "end": b"\x00" + struct.pack("<I", 0),
})

HEADER = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<vlm_config>\n"
write("config_load", {
    "full": b"\x03" + rec("c2stdGV4dA--") + rec("deb") + (HEADER +
        "<server_uniqueid>a-b-eu-c-d-e</server_uniqueid><server_name>host1</server_name><language>de</language>"
        "<version>0.00.48</version><tcp_forwarding_allowed>0</tcp_forwarding_allowed>"
        "<allow_empty_system_password>1</allow_empty_system_password><authentication_method>1</authentication_method>"
        "<master_password_hash>ABCDEF0123</master_password_hash><master_password_salt>c2FsdA--</master_password_salt>"
        "<log_level>debug</log_level><tcp_server_port>5950</tcp_server_port>"
        "<ca_cert_file>/opt/ca bundle.pem</ca_cert_file><InstallType>2</InstallType>"
        "<install_uniqueid>inst-1</install_uniqueid><optimize_display>1</optimize_display>"
        "<user_has_admin_privileges>0</user_has_admin_privileges><use_local_env>1</use_local_env></vlm_config>").encode(),
    "old": b"\x00" + b"<server_uniqueid>u1</server_uniqueid><install_type>3</install_type>",
    "preinstaller": b"\x00" + b"<server_uniqueid>a-b-us-c-d-e</server_uniqueid><server_registered>true</server_registered>"
                             b"<install_uniqueid>i-2</install_uniqueid><ca_cert_file>/x.pem</ca_cert_file>",
})

write("gateway_lines", {
    "announce": b"\x02" + rec("") + b"\x02" + rec("200 OK\r\n") + b"\x02" + rec("200 WAIT\r\n") +
                b"\x02" + rec("200 WAIT\r\n200 CONNECTED\r\nviewer bytes"),
    "new_id": b"\x02" + rec("") + b"\x00" + rec("id-2") + b"\x02" + rec("200 OK\r\n") + b"\x01" + rec(""),
    "retries": b"\x02" + rec("") + b"\x02" + rec("500 NO\r\n") + b"\x02" + rec("\n\n\n\n"),
    # Found by this target: an id with a line break set between PING and "200 OK".
    "regression_id_after_ping": bytes.fromhex("020000000400") + b"\n@\x04\x00" + b"\x0a" + rec("200 OK\r\n") + b"\x01\x00\x00",
})

own_hash = hashlib.sha256(b"fuzz-server-id").hexdigest().upper()
write("udp_discovery", {
    "query": b"\x01" + f"<query><cmd>tcp_p2p_discovery</cmd><shuid>{own_hash}</shuid></query>".encode(),
    "other_id": b"\x02" + rec("another") + f"<query><cmd>tcp_p2p_discovery</cmd><shuid>{own_hash}</shuid>".encode(),
    "no_id": b"\x00" + f"<query><cmd>tcp_p2p_discovery</cmd><shuid>{own_hash}</shuid></query>".encode(),
})

write("comserver_replies", {
    "verify": b"\x00" + b"<serverid>4711</serverid><gatewayip>127.0.0.1</gatewayip><gatewaytcpport>443</gatewaytcpport>"
                        b"<gatewaytcpaltport>3377</gatewaytcpaltport><maxsimultremotedesktopsessions>4"
                        b"</maxsimultremotedesktopsessions><perconngwbandwidth>1000</perconngwbandwidth>"
                        b"<verify_server_min_retry_interval>60</verify_server_min_retry_interval>"
                        b"<serverpasswd>pw</serverpasswd>",
    "verify_smp": b"\x00" + b"<serverid>4711</serverid><smp>0123456789ABCDEFcGFzc3dvcmQ=</smp>",
    "update_ip": b"\x01" + b"<updated>1</updated><ip_update_interval>300</ip_update_interval>"
                           b"<restartservice>false</restartservice><stopservice>0</stopservice>",
    "registered": b"\x02" + b"<server_registered>true</server_registered><retcode>0x1</retcode>"
                            b"<install_uniqueid>inst-1</install_uniqueid><errormsgid>0</errormsgid>",
    "register": b"\x03" + b"<server_registered>true</server_registered><retcode>1</retcode>"
                          b"<server_uniqueid>a-b-eu-c-d-e</server_uniqueid><sk>sk-text</sk><aak>aak-text</aak>",
    # Found by this target: registered without a server unique id.
    "regression_no_unique_id": b"\x07" + b"<server_registered>true</server_registered><retcode>0x1</retcode>"
                                         b"<install_uniqueid>inst-1</install_uniqueid>",
    "refused": b"\x07" + b"<server_registered>false</server_registered><errormsgid>12</errormsgid>"
                         b"<errormsg>PIN expired</errormsg>",
})


def built(op, fields):
    return bytes([op]) + rec(fields)


write("frame_decoder", {
    "plain": b"\x00" + built(1, b"HELLO") + built(1, b"<ANSWER>x</ANSWER>"),
    "tagged": b"\x03" + built(1 | 64, b"tagged payload") + built(1, b"untagged"),
    "compressed": b"\x10" + struct.pack("<I", 0x80000002) + built(1 | 16, b"a" * 300),
    "cipher": b"\x0c" + built(1, b"enciphered") + built(0, bytes(60)) + built(1, b"again"),
    "raw": b"\x00" + built(0, bytes(40)),
})

params = ("<aes_supported>true</aes_supported><aes_key_size>256</aes_key_size><aes_hmac_supported>true"
          "</aes_hmac_supported><viewer_version>9.1</viewer_version><request_id>r-1</request_id>")
stage2 = bytes([8]) + b"basekey1" + params.encode()
write("handshake", {
    "none": b"\x00" + bytes([0]) + rec("HELLO") + bytes([2]) + rec("<MODE>ftp</MODE>") + bytes([4]) + rec(stage2) +
            bytes([5]) + rec("") + bytes([6]) + rec("") + bytes([7]) + rec("") + bytes([9]) + rec(struct.pack("<I", 0x58)),
    "enhanced": b"\x00" + bytes([0]) + rec("HELLO") + bytes([0x12]) + rec("<MODE>chat</MODE>") + bytes([3]) +
                rec("<SESSION>x</SESSION>"),
    "system": b"\x02" + bytes([0]) + rec("HELLO") + bytes([2]) + rec("<MODE>rdp</MODE>") + bytes([4]) + rec(stage2) +
              bytes([5]) + rec("<CRED/><USER>fuzzuser</USER><PASS>fuzz-pass</PASS>"),
    "master": b"\x01" + bytes([0]) + rec("HELLO") + bytes([2]) + rec("<MODE>x</MODE>") + bytes([4]) + rec(b"\x01k") +
              bytes([5]) + rec("<CRED/><PASS>p</PASS>") + bytes([5]) + rec("") + bytes([5]) + rec("") +
              bytes([5]) + rec("") + bytes([5]) + rec(""),
    "stage1_raw": b"\x00" + bytes([0]) + rec("HELLO") + bytes([1]) + rec("<ANSWER>QUJD</ANSWER><ANSWER_MODE>2</ANSWER_MODE>"),
})


def op(code, data):
    """An operation byte and its record."""
    return bytes([code]) + rec(data)


def utf16(name):
    return name.encode("latin-1").decode("latin-1").encode("utf-16-le") + b"\0\0"


def tunnel_data(magic, data):
    return struct.pack("<IIII", 0x01004142, 0, len(magic), len(data)) + magic + data


prompt = b"\xfeVLM-PROMPT-BEGIN\nroot\nhost1\n/home/root\nVLM-PROMPT-END\n"
write("shell_tunnel_records", {
    "shell_text": op(0, "ls -l &amp;&amp; echo &quot;&#x41;&lt;b&gt;&quot;") + op(1, b"\x02\x05\x01caf\xc3\xa9 \xe2\x82\xac\0 x\xff") +
                  op(2, b"output\n" + prompt + b"more"),
    "tunnel_record": op(3, b"\x02t1payload bytes") + op(7, tunnel_data(b"t1", b"GET / HTTP/1.0\r\n\r\n")),
    "tunnel_packets": op(5, "<query>is_tcp_tunnel_allowed</query>") + op(0x15, "<query>is_rdp_tunnel_allowed</query>") +
                      op(4, "<remotehost>127.0.0.1</remotehost><remoteport>22</remoteport><magicid>t1</magicid>") +
                      op(7, tunnel_data(b"t1", b"data")) + op(6, "<magicid>t1</magicid>"),
})


def file_command(command, first, second, flags=None):
    """Command bytes the harness builds a right record from."""
    return bytes([command, 0 if flags is None else 1]) + struct.pack("<I", flags or 0) + \
        bytes([len(first)]) + first.encode() + second.encode()


write("file_transfer_records", {
    "commands": op(1, file_command(2, "C:\\tmp\\a.txt", "C:\\tmp\\b.txt")) + op(1, file_command(3, "/tmp/new", "")) +
                op(1, file_command(7, "/tmp/a", "", 0o644)),
    "names": op(2, utf16("file.txt")) + op(0x12, b"\0\0") + op(3, "C:\\Users\\me\\*.*") + op(3, "/home/&<me>\""),
    "download": op(5, struct.pack("<I", 16) + b"a.txt") + op(7, struct.pack("<IIQI", 0, 1, 0, 64) + bytes(4)) +
                op(8 | 16, struct.pack("<I", 0) + bytes(4)),
    "upload": op(9 | 16, struct.pack("<IIQII", 0, 1, 0, 3, 0) + b"\1\1" + bytes(2) + bytes(4) + b"abc") +
              op(10 | 16, bytes(8)),
})

answer = (b"<server_registered>true</server_registered><retcode>0x1</retcode><server_uniqueid>a-b-eu-c-d-e"
          b"</server_uniqueid><install_uniqueid>inst-1</install_uniqueid><sk>sk-text</sk>")
write("preinstaller_answer", {
    "registered": b"\x00" + rec("retcode") + answer,
    "refused": b"\x02" + rec("errormsgid") + b"<server_registered>false</server_registered><errormsgid>0x1f</errormsgid>"
                                             b"<errormsg>PIN expired</errormsg>",
    "failed": b"\x01" + rec("server_registered") + b"<server_registered>TRUE</server_registered>",
    "odd": b"\x00" + rec("retcode") + b"<retcode>-0x1</retcode><retcode></retcode><server_registered>1",
})

write("helper_orders", {
    "update": b"<valid>1</valid><pooling_interval>600000</pooling_interval><cmds><cmd><action>APPLY_UPDATE</action>"
              b"<cmdid>7</cmdid><url>https://updates.example.com/pkg/vlm-agent_1.2.3_amd64.deb</url>"
              b"<cmdargs>-q</cmdargs><update_while_in_session>false</update_while_in_session>"
              b"<update_while_in_session_maximum_wait_time>60</update_while_in_session_maximum_wait_time></cmd></cmds>",
    "orders": b"<valid>1</valid><cmds><cmd><action>RESTART_BASE_AGENT</action><cmdid>1</cmdid></cmd><cmd></cmd>"
              b"<cmd><action>REBOOT_SYSTEM</action><cmdid>2</cmdid></cmd><cmd><action>NOPE</action></cmd></cmds>",
    "invalid": b"<valid>0</valid><pooling_interval>1</pooling_interval>",
})


def ar_member(name, data):
    head = f"{name:<16}{0:<12}{0:<6}{0:<6}{'100644':<8}{len(data):<10}".encode() + b"`\n"
    return head + data + (b"\n" if len(data) % 2 else b"")


write("deb_members", {
    "signed": b"!<arch>\n" + ar_member("debian-binary", b"2.0\n") + ar_member("control.tar.xz", b"C" * 33) +
              ar_member("data.tar.xz", b"D" * 64) + ar_member("_gpgorigin", b"-----BEGIN PGP SIGNATURE-----\n"),
    "unsigned": b"!<arch>\n" + ar_member("debian-binary", b"2.0\n") + ar_member("control.tar.gz", b"c") +
                ar_member("data.tar", b""),
    "gnu_names": b"!<arch>\n" + ar_member("debian-binary/", b"2.0\n") + ar_member("control.tar.zst/", b"cc"),
})


def round_trip(fmt, width, height, change, first_palette, pixels, second):
    return bytes([fmt, 80, width, height, 1]) + bytes(change) + rec(struct.pack("<4I", *first_palette) + pixels) + second


palette = (0x204060, 0xF0F0F0, 0x3060A0, 0x102030)
image_seeds = {}
for fmt in (1, 2, 3, 4, 5, 6, 7, 13, 14, 16, 18):
    image_seeds[f"round_trip_{fmt}"] = op(2, round_trip(fmt, 17, 9, (3, 2, 5, 4), palette, bytes(range(0, 256, 7)),
                                                        struct.pack("<4I", 0xFF0000, 0x00FF00, 0, 0xFFFFFF) + b"\x01\x02\xc5"))
image_seeds["headed"] = op(1, bytes([16, 1, 3, 2]) + bytes(18)) + op(1, bytes([5, 0, 1, 0, 1, 1]) + b"\x01\x00\x1f\x7c") + \
    op(0x31, bytes([6, 0, 0, 0, 2, 1]) + b"\x02\xe0")
write("image_decode", image_seeds)

control = struct.pack("<IB3sIIII", 1, 0, b"\0\0\0", 1, 100, 200, 0)
write("agent_messages", {
    # Built input records: sequence, type (mouse, key, extended key, Unicode key), flags, value, data.
    "input": b"\x02" + op(1, bytes([1, 1]) + struct.pack("<III", 1, 300, 200) + bytes([2, 2]) +
                          struct.pack("<III", 0, 0x41, 0) + bytes([3, 3]) + struct.pack("<III", 0, 0x1E, 0) +
                          bytes([4, 6]) + struct.pack("<III", 0, 0x20AC, 0) + bytes([5, 1]) +
                          struct.pack("<III", 0x0002, 310, 210)),
    "settings": b"\x03" + op(0, general(4, struct.pack("<IIBB2sI", 1920, 1080, 16, 1, b"\0\0", 0))) +
                op(0, general(5, struct.pack("<II", 80, 1))) + op(0, general(6, b"HDMI-1")) + op(0, general(7, b"")) +
                op(0, general(2, b"")) + op(0, general(3, b"")),
    "raw_control": b"\x01" + op(0, general(1, control + b"\x01")),
    "clipboard": b"\x00" + op(0, general(11, struct.pack("<IIII", 1, 5, 0, 0) + b"hello")) + op(0, general(10, b"")),
})


def image_request(width, height, fmt, force):
    """The bytes the harness builds a request with a right checksum from."""
    return struct.pack("<IIBB", width, height, fmt, force)


clip = b"abc"
write("desktop_relay", {
    "input": op(0x11, bytes(range(56))) + op(0x11, b"") + op(0x1C, image_request(1920, 1080, 5, 1)) +
             op(0x10, bytes(16)) + op(0x1B, struct.pack("<Q", 70000)) + op(0x1B, b"\x01\x02"),
    "settings": op(0x1A, "<ZLIB_COMPRESSION_LEVEL>42</ZLIB_COMPRESSION_LEVEL><IMG_QUALITY_AUTO>true</IMG_QUALITY_AUTO>") +
                op(0x1A, "<IMG_QUALITY>-1</IMG_QUALITY>") + op(0x14, "1") + op(0x17, "<SESSIONID>1</SESSIONID>") +
                op(0x17, "<SESSIONID/>"),
    "desktop": op(0x15, b"") + op(0x16, b"") + op(0x26, b"") + op(0x06, b"") + op(0x25, b"") +
               op(0x13, b"x") + op(0x12, struct.pack("<IIII", 1, 3, 0x6953736B, 0) + clip) + op(0x18, b"") + op(0x19, b""),
})
