#!/usr/bin/env python3
"""Local HTTP/HTTPS server for the reader tests.

Run it as a separate process (never as a thread of an interpreter that calls
into dorvik: realize holds the interpreter lock while it downloads).

    python3 tests/support/http_server.py [--root DIR] [--tls] [--cert-dir DIR] [--token TOKEN]

It binds 127.0.0.1 on a port of its own choosing and prints ONE line of JSON
to stdout, then serves until its standard input reaches end of file (close the
pipe, or let the parent die) or it receives SIGTERM:

    {"port": 41234, "base": "http://127.0.0.1:41234", "ca": null}

With --tls it serves HTTPS with a certificate for 127.0.0.1 and localhost,
signed by a throw-away CA made with the openssl command line tool in
--cert-dir (default: a new temporary directory); "ca" is then the path of the
CA certificate (point SSL_CERT_FILE at it) and "base" starts with https.

Routes (GET only):
  /files/<path>[?nolength=1]   the file <path> under --root, with Content-Length
                               (nolength=1: no length, body ends at close)
      paced bodies, extra query parameters of /files/:
        chunk=<n>&delay=<s>    write <n> bytes at a time, sleeping <s> seconds
                               before each write after the first
        hold=<n>&gate=<file>   after the first <n> bytes wait (at most 60 s)
                               until <file> exists, then send the rest
        cut=<n>                Content-Length of the whole file, but only the
                               first <n> bytes before the connection closes
        unless=<file>          pace only while <file> does not exist
  /status/<code>[?cut=1]       answers <code> with the body "status <code> body"
                               (cut=1: Content-Length promises 100 bytes more
                               than are sent before the connection closes)
  /redirect?to=<url>           302 to <url> (percent-encoded in the query)
  /loop                        302 to /loop, forever
  /endless                     an endless body without length (64 KiB chunks)
  /datasets/<name>[?query]     the Arrow IPC stream <root>/datasets/<name>.arrows
                               (name percent-decoded); with --token, a request
                               without "Authorization: Bearer <token>" gets 401
                               "invalid api key"; an unknown name gets 404
                               "dataset not found"
  /_log                        JSON list of every earlier request (except /_log):
                               {"path": raw path with query, "host": Host header,
                                "authorization": header or null,
                                "user_agent": header or null}
"""

import argparse
import json
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG = []
LOG_LOCK = threading.Lock()


def make_certificates(cert_dir):
    """A CA and a server certificate for 127.0.0.1 / localhost; returns paths."""
    os.makedirs(cert_dir, exist_ok=True)
    ca_key = os.path.join(cert_dir, "ca.key")
    ca_pem = os.path.join(cert_dir, "ca.pem")
    key = os.path.join(cert_dir, "server.key")
    csr = os.path.join(cert_dir, "server.csr")
    pem = os.path.join(cert_dir, "server.pem")
    ext = os.path.join(cert_dir, "server.ext")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]

    def run(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    run("req", "-x509", *ec, "-keyout", ca_key, "-out", ca_pem, "-days", "2",
        "-subj", "/CN=dorvik test CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                "basicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
        "-out", pem, "-days", "2", "-extfile", ext)
    return ca_pem, pem, key


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = "."
    token = None

    def log_message(self, fmt, *args):  # quiet
        pass

    def send_body(self, code, body, content_type="text/plain", length=True):
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        if length:
            self.send_header("Content-Length", str(len(body)))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        try:
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def send_paced(self, data, query):
        unless = query.get("unless", [None])[0]
        if unless is not None and os.path.exists(unless):
            return self.send_body(200, data, "application/octet-stream")
        chunk = int(query.get("chunk", ["0"])[0]) or len(data) or 1
        delay = float(query.get("delay", ["0"])[0])
        hold = int(query.get("hold", ["-1"])[0])
        gate = query.get("gate", [None])[0]
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        try:
            pos = 0
            held = hold < 0
            while pos < len(data):
                end = min(pos + chunk, len(data))
                if not held and end > hold:
                    end = max(hold, pos)
                    if end == pos:
                        self.wfile.flush()
                        deadline = time.monotonic() + 60
                        while gate and not os.path.exists(gate) and time.monotonic() < deadline:
                            time.sleep(0.01)
                        held = True
                        continue
                if pos > 0 and delay > 0:
                    time.sleep(delay)
                self.wfile.write(data[pos:end])
                self.wfile.flush()
                pos = end
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True

    def redirect(self, location):
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        path = url.path
        if path != "/_log":
            with LOG_LOCK:
                LOG.append({
                    "path": self.path,
                    "host": self.headers.get("Host"),
                    "authorization": self.headers.get("Authorization"),
                    "user_agent": self.headers.get("User-Agent"),
                })
        if path == "/_log":
            with LOG_LOCK:
                body = json.dumps(LOG).encode()
            return self.send_body(200, body, "application/json")
        if path.startswith("/files/"):
            rel = urllib.parse.unquote(path[len("/files/"):])
            full = os.path.realpath(os.path.join(self.root, rel))
            if not full.startswith(os.path.realpath(self.root) + os.sep) or not os.path.isfile(full):
                return self.send_body(404, b"no such file")
            with open(full, "rb") as f:
                data = f.read()
            if "cut" in query:
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.close_connection = True
                self.wfile.write(data[:int(query["cut"][0])])
                return
            if "chunk" in query or "hold" in query:
                return self.send_paced(data, query)
            return self.send_body(200, data, "application/octet-stream", length=not query.get("nolength"))
        if path.startswith("/status/"):
            code = int(path[len("/status/"):])
            body = f"status {code} body".encode()
            if query.get("cut"):
                self.send_response(code)
                self.send_header("Content-Length", str(len(body) + 100))
                self.send_header("Connection", "close")
                self.end_headers()
                self.close_connection = True
                self.wfile.write(body)
                return
            return self.send_body(code, body)
        if path == "/redirect":
            return self.redirect(query["to"][0])
        if path == "/loop":
            return self.redirect("/loop")
        if path == "/endless":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            chunk = b"x" * 65536
            try:
                while True:
                    self.wfile.write(chunk)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
                return
        if path.startswith("/datasets/"):
            if self.token is not None and self.headers.get("Authorization") != f"Bearer {self.token}":
                return self.send_body(401, b"invalid api key")
            name = urllib.parse.unquote(path[len("/datasets/"):])
            full = os.path.join(self.root, "datasets", name + ".arrows")
            if "/" in name or name in (".", "..") or not os.path.isfile(full):
                return self.send_body(404, b"dataset not found")
            with open(full, "rb") as f:
                data = f.read()
            return self.send_body(200, data, "application/vnd.apache.arrow.stream")
        return self.send_body(404, b"not found")


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Clients of the tests drop connections on purpose.
        if isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLError, OSError)):
            return
        super().handle_error(request, client_address)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", default=".")
    parser.add_argument("--tls", action="store_true")
    parser.add_argument("--cert-dir")
    parser.add_argument("--token")
    args = parser.parse_args()

    Handler.root = os.path.abspath(args.root)
    Handler.token = args.token
    server = Server(("127.0.0.1", 0), Handler)
    ca = None
    scheme = "http"
    tmp = None
    if args.tls:
        cert_dir = args.cert_dir or (tmp := tempfile.mkdtemp(prefix="dorvik-tls-"))
        ca, pem, key = make_certificates(cert_dir)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(pem, key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
        scheme = "https"
    port = server.server_address[1]
    print(json.dumps({"port": port, "base": f"{scheme}://127.0.0.1:{port}", "ca": ca}), flush=True)

    def stop(*_):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)

    def watch_stdin():
        try:
            while sys.stdin.buffer.read(4096):
                pass
        except OSError:
            pass
        stop()

    threading.Thread(target=watch_stdin, daemon=True).start()
    try:
        server.serve_forever(poll_interval=0.1)
    finally:
        server.server_close()
        if tmp and not args.cert_dir:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
