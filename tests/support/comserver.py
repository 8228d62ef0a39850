#!/usr/bin/python3
"""Stand-in for the ComServer, the management service the daemon and the
helper talk to over HTTPS. Tests start it, point the client at it and compare
what it recorded with what the client must send.

Run:  /usr/bin/python3 comserver.py --dir DIR [--port 0] [--key AAK]
                                    [--san NAME ...] [--auth-page PAGE ...]

  --dir DIR       working folder (created when missing). Everything the
                  stand-in makes, reads and records lives in it.
  --port N        TCP port on 127.0.0.1; 0 picks a free one.
  --key AAK       the authorization key text the challenge answers are
                  checked with (HMAC-SHA256 of "auth_session:challenge",
                  64 lower-case hex digits). Overridden by DIR/control/key.
  --san NAME      an extra DNS name for the server certificate (repeatable);
                  "localhost" and IP 127.0.0.1 are always in it.
  --auth-page P   a page answered with the challenge flow (repeatable);
                  default: verifyserver.php, updateip.php, sessionend.php.

Once it listens it writes DIR/port and prints one line "PORT <n>" on
standard output. It runs until SIGTERM or SIGINT.

Certificates (made at start with the openssl command, EC P-256, 2 days):
  DIR/ca.pem        the authority that signed the server certificate;
  DIR/other-ca.pem  a second, unrelated authority (for "wrong CA" tests);
  DIR/server.pem, DIR/server.key.

Control (re-read on every request; write through a temporary file and
rename so that a request never sees half a file):
  DIR/control/mode   one word:
      normal  answer as described below (also when the file is missing);
      reset   read the request, then reset the TCP connection;
      stall   read the request, then answer nothing for DIR/control/stall
              seconds (default 30) or until the stand-in stops;
      empty   answer 200 with an empty body (challenge pages included);
      500     answer 500 with an empty body.
  DIR/control/key    the authorization key text (see --key).
  DIR/files/NAME     served as it is (application/octet-stream) to a GET of
                     "/files/NAME" (update packages);
  DIR/redirects/NAME a URL: a GET of "/files/NAME" is answered 302 to it;
  DIR/replies/NAME   the body of the answer for a page, NAME being the path
                     after "/comserver/" with "/" replaced by "_"
                     (e.g. "verifyserver.php",
                     "updater_remote_updater_check.php"); built-in defaults
                     otherwise (see DEFAULT_REPLIES).

Challenge flow of an authentication page: a request without an
Authorization header is answered 401 with "WWW-Authenticate: Basic" and
the header line 'X-Ktrx-Auth: challenge="<hex>", auth_session="<hex>"'
(a fresh pair each time; every pair issued stays valid). A request with
Basic credentials is checked: user = an issued auth_session, password =
the HMAC of that session's challenge under the key. Right: 200 and the
page's reply; wrong: 401 with an empty body.

Records: each request gets a folder DIR/requests/NNNNNN (six digits from
000001, in arrival order; the folder appears complete, by rename) with the
files
  method   the HTTP method;
  path     the request target as sent (path and query);
  host     the Host header's value;
  headers  the header lines as received, "Name: value\\r\\n" each, in order;
  body     the raw body bytes;
  auth     "none" (no Authorization header), "ok" or "bad";
  user     the HTTP user name (only when credentials were sent).
"""

import argparse
import base64
import hashlib
import hmac
import http.server
import io
import os
import secrets
import signal
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time

DEFAULT_REPLIES = {
    "check_pin_region.php": "<region>eu</region>",
    "register_computer_pin.php": (
        "<server_registered>true</server_registered><retcode>0</retcode>"
        "<server_uniqueid>a-b-eu-c-d-e</server_uniqueid><sk>sk-text</sk>"
        "<aak>aak-text</aak><install_uniqueid>install-1</install_uniqueid>"),
    "register_computer.php": (
        "<server_registered>true</server_registered><retcode>0</retcode>"
        "<server_uniqueid>a-b-eu-c-d-e</server_uniqueid>"),
    "updater_remote_updater_check.php": (
        "<valid>1</valid><pooling_interval>300</pooling_interval>"),
    "verifyserver.php": (
        "<serverid>100200300</serverid><gatewayip>127.0.0.1</gatewayip>"
        "<gatewaytcpport>443</gatewaytcpport>"
        "<gatewaytcpaltport>80</gatewaytcpaltport>"
        "<maxsimultremotedesktopsessions>1</maxsimultremotedesktopsessions>"
        "<perconngwbandwidth>0</perconngwbandwidth>"
        "<verify_server_min_retry_interval>60</verify_server_min_retry_interval>"
        "<serverpasswd>server-password</serverpasswd>"),
    "delete_server.php": "<success>1</success>",
    "sessionend.php": "<OK/>",
    "updateip.php": "<updated>1</updated><ip_update_interval>3600</ip_update_interval>",
}

DEFAULT_AUTH_PAGES = ["verifyserver.php", "updateip.php", "sessionend.php"]
PAGE_PREFIX = "/comserver/"
FILE_PREFIX = "/files/"
MAX_BODY = 16 * 1024 * 1024


def run(argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def make_ca(folder, name, cn):
    key = os.path.join(folder, name + ".key")
    pem = os.path.join(folder, name + ".pem")
    run(["openssl", "req", "-x509", "-newkey", "ec",
         "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", key, "-out", pem, "-days", "2", "-subj", "/CN=" + cn,
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    return key, pem


def make_certificates(folder, sans):
    ca_key, ca_pem = make_ca(folder, "ca", "VLM stand-in test authority")
    make_ca(folder, "other-ca", "VLM unrelated test authority")
    key = os.path.join(folder, "server.key")
    csr = os.path.join(folder, "server.csr")
    pem = os.path.join(folder, "server.pem")
    ext = os.path.join(folder, "server.ext")
    names = ["DNS:localhost", "IP:127.0.0.1"] + ["DNS:" + s for s in sans]
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\n")
        f.write("keyUsage=digitalSignature\n")
        f.write("extendedKeyUsage=serverAuth\n")
        f.write("subjectAltName=" + ",".join(names) + "\n")
    run(["openssl", "req", "-newkey", "ec",
         "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", key, "-out", csr, "-subj", "/CN=comserver stand-in"])
    run(["openssl", "x509", "-req", "-in", csr, "-CA", ca_pem,
         "-CAkey", ca_key, "-CAcreateserial", "-out", pem, "-days", "2",
         "-extfile", ext])
    return pem, key


def read_text(path, default=None):
    try:
        with open(path, "r") as f:
            return f.read()
    except OSError:
        return default


class State:
    def __init__(self, folder, key, auth_pages):
        self.folder = folder
        self.key = key
        self.auth_pages = set(auth_pages)
        self.lock = threading.Lock()
        self.counter = 0
        self.sessions = {}  # auth_session -> challenge
        self.stopping = threading.Event()
        os.makedirs(os.path.join(folder, "requests"), exist_ok=True)
        os.makedirs(os.path.join(folder, "control"), exist_ok=True)
        os.makedirs(os.path.join(folder, "replies"), exist_ok=True)

    def control(self, name, default=None):
        value = read_text(os.path.join(self.folder, "control", name))
        return default if value is None else value.strip()

    def current_key(self):
        value = read_text(os.path.join(self.folder, "control", "key"))
        return self.key if value is None else value

    def reply_for(self, name):
        value = read_text(os.path.join(self.folder, "replies", name))
        if value is not None:
            return value
        return DEFAULT_REPLIES.get(name, "")

    def new_challenge(self):
        session = secrets.token_hex(8)
        challenge = secrets.token_hex(16)
        with self.lock:
            self.sessions[session] = challenge
        return session, challenge

    def check(self, user, password):
        with self.lock:
            challenge = self.sessions.get(user)
        if challenge is None:
            return False
        expected = hmac.new(self.current_key().encode(),
                            (user + ":" + challenge).encode(),
                            hashlib.sha256).hexdigest()
        return hmac.compare_digest(expected.encode(), password.encode())

    def record(self, fields):
        with self.lock:
            self.counter += 1
            number = self.counter
        base = os.path.join(self.folder, "requests", "%06d" % number)
        tmp = base + ".tmp"
        os.makedirs(tmp)
        for name, data in fields.items():
            with open(os.path.join(tmp, name), "wb") as f:
                f.write(data if isinstance(data, bytes) else data.encode())
        os.rename(tmp, base)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "comserver-stand-in"
    sys_version = ""

    def log_message(self, format, *args):  # keep test output quiet
        pass

    def send_body(self, status, body, extra_headers=()):
        data = body.encode()
        self.send_response(status)
        for name, value in extra_headers:
            self.send_header(name, value)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()

    def reset_connection(self):
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                   struct.pack("ii", 1, 0))
        self.connection.close()
        self.close_connection = True
        self.wfile = io.BytesIO()

    def credentials(self):
        value = self.headers.get("Authorization")
        if value is None:
            return None
        scheme, _, data = value.partition(" ")
        if scheme.lower() != "basic":
            return ("", "")
        try:
            text = base64.b64decode(data.strip(), validate=True).decode()
        except Exception:
            return ("", "")
        user, _, password = text.partition(":")
        return (user, password)

    def handle_request(self):
        state = self.server.state
        length = int(self.headers.get("Content-Length", "0") or "0")
        if length < 0 or length > MAX_BODY:
            self.send_body(413, "")
            return
        body = self.rfile.read(length) if length else b""
        creds = self.credentials()
        path = self.path
        page = path.split("?", 1)[0]
        name = None
        if page.startswith(PAGE_PREFIX):
            name = page[len(PAGE_PREFIX):].replace("/", "_")
        auth = "none"
        if creds is not None:
            auth = "ok" if state.check(*creds) else "bad"
        fields = {
            "method": self.command,
            "path": path,
            "host": self.headers.get("Host", ""),
            "headers": "".join("%s: %s\r\n" % (k, v)
                               for k, v in self.headers.items()),
            "body": body,
            "auth": auth,
        }
        if creds is not None:
            fields["user"] = creds[0]
        state.record(fields)

        mode = state.control("mode", "normal")
        if mode == "reset":
            self.reset_connection()
            return
        if mode == "stall":
            limit = float(state.control("stall", "30") or "30")
            deadline = time.monotonic() + limit
            while time.monotonic() < deadline and not state.stopping.is_set():
                time.sleep(0.05)
            self.reset_connection()
            return
        if mode == "empty":
            self.send_body(200, "")
            return
        if mode == "500":
            self.send_body(500, "")
            return

        if name is None or (name not in DEFAULT_REPLIES and not os.path.exists(
                os.path.join(state.folder, "replies", name))):
            self.send_body(404, "")
            return
        if name in state.auth_pages:
            if creds is None:
                session, challenge = state.new_challenge()
                self.send_body(401, "", [
                    ("WWW-Authenticate", 'Basic realm="comserver"'),
                    ("X-Ktrx-Auth", 'challenge="%s", auth_session="%s"'
                     % (challenge, session))])
                return
            if auth != "ok":
                self.send_body(401, "", [
                    ("WWW-Authenticate", 'Basic realm="comserver"')])
                return
        self.send_body(200, state.reply_for(name))

    def do_POST(self):
        self.handle_request()

    def do_GET(self):
        if self.path.startswith(FILE_PREFIX):
            self.serve_file()
            return
        self.handle_request()

    def serve_file(self):
        state = self.server.state
        state.record({"method": self.command, "path": self.path,
                      "host": self.headers.get("Host", ""),
                      "headers": "".join("%s: %s\r\n" % (k, v)
                                         for k, v in self.headers.items()),
                      "body": b"", "auth": "none"})
        name = os.path.basename(self.path[len(FILE_PREFIX):].split("?", 1)[0])
        target = read_text(os.path.join(state.folder, "redirects", name))
        if target is not None:
            self.send_body(302, "", [("Location", target.strip())])
            return
        try:
            with open(os.path.join(state.folder, "files", name), "rb") as f:
                data = f.read()
        except OSError:
            self.send_body(404, "")
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, context, state):
        super().__init__(address, Handler)
        self.context = context
        self.state = state

    def finish_request(self, request, client_address):
        # The handshake runs on the request's own thread, so a client that
        # stalls in it holds up nobody else.
        request.settimeout(60)
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            Handler(tls, client_address, self)
        except (ssl.SSLError, OSError):
            pass
        finally:
            try:
                tls.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        pass


def main():
    parser = argparse.ArgumentParser(description="ComServer stand-in")
    parser.add_argument("--dir", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--key", default="")
    parser.add_argument("--san", action="append", default=[])
    parser.add_argument("--auth-page", action="append", default=None)
    args = parser.parse_args()

    folder = os.path.abspath(args.dir)
    os.makedirs(folder, exist_ok=True)
    pem, key = make_certificates(folder, args.san)
    state = State(folder, args.key, args.auth_page or DEFAULT_AUTH_PAGES)

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(pem, key)
    server = Server(("127.0.0.1", args.port), context, state)
    port = server.server_address[1]

    def stop(signum, frame):
        state.stopping.set()
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    with open(os.path.join(folder, "port.tmp"), "w") as f:
        f.write(str(port))
    os.rename(os.path.join(folder, "port.tmp"), os.path.join(folder, "port"))
    print("PORT %d" % port, flush=True)
    server.serve_forever(poll_interval=0.1)
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
