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
