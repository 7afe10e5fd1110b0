#!/usr/bin/env python3
"""A local release server for the tests of the Windows build, which run under Wine and share this
machine's loopback: the files of a folder over HTTPS on 127.0.0.1, once per certificate the tests
need (the test authority's valid one, an expired one, one for another host) and once over plain
HTTP. The tests write the release description and the executable into the folder.

  release_server.py start STATE_DIR CERT_DIR   serve in the background; STATE_DIR/ports.json
                                               names the ports once they accept connections
  release_server.py stop STATE_DIR             end it (it also ends by itself after an hour)

Every request is appended to STATE_DIR/requests.log as "NAME PATH", so a test can tell that
nothing reached a server."""

import http.server
import json
import os
import shutil
import signal
import ssl
import sys
import threading
import time

LIFETIME_SECONDS = 3600  # a server whose cleanup never ran does not stay

# Name of each listener and the certificate it shows (none: plain HTTP).
LISTENERS = [("valid", "server.pem"), ("expired", "expired.pem"), ("other_host", "other_host.pem"), ("plain", None)]


def make_handler(name, root, log_path, log_lock):
    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=root, **kwargs)

        def do_GET(self):
            with log_lock, open(log_path, "a", encoding="utf-8") as log:
                log.write(f"{name} {self.path}\n")
            super().do_GET()

        def log_message(self, format, *args):  # noqa: A002 - the base class's name
            pass

    return Handler


def serve(state_dir, cert_dir):
    root = os.path.join(state_dir, "root")
    # Each run starts with nothing on offer: a test finds only the releases it offered itself.
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    log_path = os.path.join(state_dir, "requests.log")
    open(log_path, "w", encoding="utf-8").close()
    log_lock = threading.Lock()
    ports = {}
    servers = []
    for name, cert in LISTENERS:
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_handler(name, root, log_path, log_lock))
        server.daemon_threads = True
        if cert:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(os.path.join(cert_dir, cert), os.path.join(cert_dir, "server.key"))
            server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
        ports[name] = server.server_address[1]
        servers.append(server)
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    # Written last and renamed into place: whoever reads it finds every port listening.
    with open(os.path.join(state_dir, "ports.json.tmp"), "w", encoding="utf-8") as out:
        json.dump({"ports": ports, "root": root}, out)
    os.replace(os.path.join(state_dir, "ports.json.tmp"), os.path.join(state_dir, "ports.json"))
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    done.wait(LIFETIME_SECONDS)


def start(state_dir, cert_dir):
    os.makedirs(state_dir, exist_ok=True)
    stop(state_dir)
    ports_file = os.path.join(state_dir, "ports.json")
    if os.path.exists(ports_file):
        os.remove(ports_file)
    pid = os.fork()
    if pid == 0:
        os.setsid()
        devnull = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(devnull, fd)
        try:
            serve(state_dir, cert_dir)
        finally:
            os._exit(0)
    with open(os.path.join(state_dir, "server.pid"), "w", encoding="utf-8") as out:
        out.write(str(pid))
    deadline = time.monotonic() + 60
    while not os.path.exists(ports_file):
        if time.monotonic() > deadline or os.waitpid(pid, os.WNOHANG) != (0, 0):
            sys.exit("release server did not start")
        time.sleep(0.05)
    print(open(ports_file, encoding="utf-8").read())


def stop(state_dir):
    pid_file = os.path.join(state_dir, "server.pid")
    try:
        with open(pid_file, encoding="utf-8") as f:
            pid = int(f.read())
    except (OSError, ValueError):
        return
    os.remove(pid_file)
    try:
        # Only the server itself: a process id can have been given to another program since.
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            if os.path.basename(__file__).encode() in f.read():
                os.kill(pid, signal.SIGTERM)
    except (OSError, ProcessLookupError):
        pass


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "start":
        start(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 3 and sys.argv[1] == "stop":
        stop(sys.argv[2])
    else:
        sys.exit(__doc__)
