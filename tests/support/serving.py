"""What several test files share: the local HTTP(S) server of
http_server.py run as a separate process (realize holds the interpreter lock
while it downloads, so the server cannot be a thread of the test process),
and a run of a call that a SIGINT sent after a delay must stop."""
import json
import os
import signal
import subprocess
import sys
import time
import urllib.request

import pytest

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "http_server.py")


class Server:
    def __init__(self, root, token=None, tls=False):
        args = [sys.executable, SERVER, "--root", str(root)]
        if token is not None:
            args += ["--token", token]
        if tls:
            args.append("--tls")
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        info = json.loads(self.proc.stdout.readline())
        self.base = info["base"]
        self.ca = info.get("ca")
        self.port = info.get("port")

    def url(self, path):
        return self.base + path

    def log(self):
        """The requests the server has seen (read over plain http, or over
        https with the server's own certificate authority)."""
        if self.ca:
            import ssl
            ctx = ssl.create_default_context(cafile=self.ca)
            return json.load(urllib.request.urlopen(self.base + "/_log", context=ctx))
        return json.load(urllib.request.urlopen("http://127.0.0.1:%d/_log" % self.port))

    def count(self, path):
        return sum(1 for entry in self.log() if entry["path"] == path)

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def seconds_to_interrupt(call, delay=0.5, timeout=60):
    """Runs `call`, which a SIGINT sent by another process after `delay`
    seconds must end in KeyboardInterrupt; returns the seconds from the
    signal being sent to the KeyboardInterrupt arriving."""
    killer = send_sigint_later(delay)
    try:
        with pytest.raises(KeyboardInterrupt):
            call()
        arrived = time.monotonic()
    finally:
        sent = float(killer.communicate(timeout=timeout)[0])
    return arrived - sent


def send_sigint_later(delay):
    """A process that sends SIGINT to this one after `delay` seconds and
    prints the monotonic time (shared by all processes) at which it did.

    A test run started in the background of a shell without job control
    inherits SIGINT ignored, and Python then never raises KeyboardInterrupt:
    the interpreter's own handler is put back first."""
    if signal.getsignal(signal.SIGINT) in (signal.SIG_IGN, signal.SIG_DFL):
        signal.signal(signal.SIGINT, signal.default_int_handler)
    code = ("import os, signal, sys, time; time.sleep(%r); t = time.monotonic(); "
            "os.kill(%d, signal.SIGINT); print(t, flush=True)" % (delay, os.getpid()))
    return subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
