#!/usr/bin/python3
"""Stand-in for the management API host in system tests.

One TLS listener per address (port 443 of the API host names). Each new
connection's ClientHello is peeked at, not consumed, and routed by its ALPN
list:

  * "http/1.1" offered, or no ALPN at all: served here as the management API
    over HTTP/1.1 (TLS terminated here, client certificate verified against
    the test Puppet CA when one is presented);
  * only "h2" / "grpc-exp": the log collector. With --grpc-backend HOST:PORT
    the raw connection (TLS not terminated) is relayed to that backend, which
    terminates TLS itself; without one the connection is recorded and closed.

Every request is recorded as one JSON line in --log: method, target, path,
query, headers, body, client certificate subject, SNI and ALPN. TLS failures
are recorded too ("event": "tls_error"). Replies come from --script, a JSON
list read anew for every request; the first entry that matches is used:

  [{"method": "PUT", "path": "/api/servers/ping",      # match (both optional;
    "path_prefix": "/api/window/close/",                #  path is the raw path
                                                        #  without the query)
    "status": 204,                                      # reply
    "body": "...", "body_file": "/path",                # body text or file
    "headers": {"Content-Type": "application/json"},
    "delay": 20,            # seconds before the status line
    "body_delay": 20,       # seconds between the headers and the body
    "content_length": 999,  # announced length (a larger one truncates)
    "times": 1}]            # use this entry only so many times

Unmatched requests get 404 with an error envelope. Requests without a client
certificate get 401, except the install-script paths, which the agent calls
before it has one.
"""

import argparse
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler
from urllib.parse import urlsplit

LOCK = threading.Lock()
USES = {}  # script entry index -> times used


def record(log_path, entry):
    line = json.dumps(entry, ensure_ascii=True, sort_keys=True)
    with LOCK:
        with open(log_path, "a", encoding="ascii") as f:
            f.write(line + "\n")


def parse_client_hello(data):
    """Returns (complete, sni, alpn list) from the first bytes of a connection."""
    if len(data) < 5:
        return False, None, []
    if data[0] != 22:  # not a TLS handshake record
        return True, None, None
    (rec_len,) = struct.unpack(">H", data[3:5])
    if len(data) < 5 + rec_len:
        return False, None, []
    body = data[5 : 5 + rec_len]
    try:
        if body[0] != 1:
            return True, None, None
        p = 4 + 2 + 32  # handshake header, version, random
        p += 1 + body[p]  # session id
        (n,) = struct.unpack(">H", body[p : p + 2])
        p += 2 + n  # cipher suites
        p += 1 + body[p]  # compression methods
        (ext_len,) = struct.unpack(">H", body[p : p + 2])
        p += 2
        end = min(len(body), p + ext_len)
        sni, alpn = None, []
        while p + 4 <= end:
            etype, elen = struct.unpack(">HH", body[p : p + 4])
            ext = body[p + 4 : p + 4 + elen]
            p += 4 + elen
            if etype == 16 and len(ext) >= 2:  # ALPN
                q = 2
                while q < len(ext):
                    ln = ext[q]
                    alpn.append(ext[q + 1 : q + 1 + ln].decode("ascii", "replace"))
                    q += 1 + ln
            elif etype == 0 and len(ext) >= 5:  # server name
                ln = struct.unpack(">H", ext[3:5])[0]
                sni = ext[5 : 5 + ln].decode("ascii", "replace")
        return True, sni, alpn
    except (IndexError, struct.error):
        return True, None, None


def peek_client_hello(conn):
    conn.settimeout(10)
    data = b""
    for _ in range(200):
        data = conn.recv(65536, socket.MSG_PEEK)
        if not data:
            return None, None
        complete, sni, alpn = parse_client_hello(data)
        if complete:
            return sni, alpn
        time.sleep(0.01)
    return None, None


def relay(a, b):
    def pump(src, dst):
        try:
            while True:
                chunk = src.recv(65536)
                if not chunk:
                    break
                dst.sendall(chunk)
        except OSError:
            pass
        finally:
            try:
                dst.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    t = threading.Thread(target=pump, args=(b, a), daemon=True)
    t.start()
    pump(a, b)
    t.join()
    a.close()
    b.close()


def subject_text(cert):
    if not cert:
        return ""
    parts = []
    for rdn in cert.get("subject", ()):
        for key, value in rdn:
            short = {"commonName": "CN", "organizationName": "O", "countryName": "C"}.get(key, key)
            parts.append(f"{short}={value}")
    return ",".join(parts)


def pick_reply(script_path, method, path):
    try:
        with open(script_path, encoding="utf-8") as f:
            entries = json.load(f)
    except (OSError, ValueError):
        entries = []
    for i, e in enumerate(entries):
        if "method" in e and e["method"] != method:
            continue
        if "path" in e and e["path"] != path:
            continue
        if "path_prefix" in e and not path.startswith(e["path_prefix"]):
            continue
        with LOCK:
            used = USES.get(i, 0)
            if "times" in e and used >= e["times"]:
                continue
            USES[i] = used + 1
        return e
    return {
        "status": 404,
        "body": json.dumps({"status": 404, "success": False, "error_text": "no scripted reply",
                            "resolution": ""}),
    }


class ApiHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    opts = None
    conn_info = {}

    def log_message(self, fmt, *args):  # quiet
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        target = self.path
        split = urlsplit(target)
        path = target.split("?", 1)[0].split("#", 1)[0]
        subject = subject_text(self.connection.getpeercert())
        record(self.opts.log, {
            "event": "request",
            "time": time.time(),  # lets a test merge this record with others in order
            "method": self.command,
            "target": target,
            "path": path,
            "query": split.query,
            "version": self.request_version,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
            "body_hex": body.hex(),
            "client_subject": subject,
            **self.conn_info,
        })
        if not subject and "/servers/install-script" not in path:
            reply = {"status": 401, "body": json.dumps({
                "status": 401, "success": False, "error_text": "client certificate required",
                "resolution": "present the agent certificate"})}
        else:
            reply = pick_reply(self.opts.script, self.command, path)
        self.send_reply(reply)

    def send_reply(self, reply):
        time.sleep(float(reply.get("delay", 0)))
        if "body_file" in reply:
            with open(reply["body_file"], "rb") as f:
                body = f.read()
        else:
            body = reply.get("body", "").encode("utf-8", "surrogateescape")
        self.send_response(int(reply.get("status", 200)))
        headers = reply.get("headers", {"Content-Type": "application/json"})
        for k, v in headers.items():
            self.send_header(k, v)
        announced = int(reply.get("content_length", len(body)))
        self.send_header("Content-Length", str(announced))
        if announced != len(body) or reply.get("close"):
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if reply.get("body_delay"):
            self.wfile.flush()
            time.sleep(float(reply["body_delay"]))
        self.wfile.write(body)
        self.wfile.flush()

    do_GET = do_PUT = do_POST = do_DELETE = do_PATCH = do_HEAD = handle_any


def serve_connection(conn, addr, local, opts, ctx):
    try:
        sni, alpn = peek_client_hello(conn)
    except OSError as e:
        record(opts.log, {"event": "peek_error", "error": str(e)})
        conn.close()
        return
    info = {"sni": sni, "alpn_offered": alpn, "local": local}
    wants_grpc = alpn and "http/1.1" not in alpn and any(p in ("h2", "grpc-exp") for p in alpn)
    if wants_grpc:
        if not opts.grpc_backend:
            record(opts.log, {"event": "grpc_refused", **info})
            conn.close()
            return
        host, port = opts.grpc_backend.rsplit(":", 1)
        try:
            backend = socket.create_connection((host, int(port)), timeout=10)
        except OSError as e:
            record(opts.log, {"event": "grpc_backend_error", "error": str(e), **info})
            conn.close()
            return
        conn.settimeout(None)
        backend.settimeout(None)
        record(opts.log, {"event": "grpc_routed", **info})
        relay(conn, backend)
        return
    try:
        conn.settimeout(60)
        tls = ctx.wrap_socket(conn, server_side=True)
    except (ssl.SSLError, OSError) as e:
        record(opts.log, {"event": "tls_error", "error": str(e), **info})
        conn.close()
        return
    info["alpn"] = tls.selected_alpn_protocol()
    info["tls_version"] = tls.version()
    handler_cls = type("Handler", (ApiHandler,), {"opts": opts, "conn_info": info})
    try:
        handler_cls(tls, addr, None)
    except (OSError, ssl.SSLError):
        pass  # the client went away (for example after its time limit)
    finally:
        try:
            tls.close()
        except OSError:
            pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", action="append", required=True, help="ADDR:PORT")
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--client-ca", required=True)
    ap.add_argument("--script", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--grpc-backend")
    ap.add_argument("--ready")
    opts = ap.parse_args()

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(opts.cert, opts.key)
    ctx.load_verify_locations(opts.client_ca)
    ctx.verify_mode = ssl.CERT_OPTIONAL
    ctx.set_alpn_protocols(["http/1.1"])

    listeners = []
    for address in opts.listen:
        host, port = address.rsplit(":", 1)
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((host, int(port)))
        s.listen(64)
        listeners.append((s, address))

    def accept_loop(s, address):
        while True:
            conn, addr = s.accept()
            threading.Thread(target=serve_connection, args=(conn, addr, address, opts, ctx),
                             daemon=True).start()

    for s, address in listeners:
        threading.Thread(target=accept_loop, args=(s, address), daemon=True).start()
    if opts.ready:
        with open(opts.ready, "w") as f:
            f.write(str(os.getpid()))
    threading.Event().wait()


if __name__ == "__main__":
    sys.exit(main())
