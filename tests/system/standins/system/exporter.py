#!/usr/bin/env python3
"""Stand-in security exporter: answers /scan and the package-count endpoint
with the reply chosen by MODE, and appends each request it sees (method,
path, content type, body length, time) as one JSON line to LOG.

    exporter.py ADDRESS PORT MODE LOG
"""
import json
import sys
import time
from http.server import BaseHTTPRequestHandler, HTTPServer

address, port, mode, log = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]

SCAN = {
    "success": True, "total_cves": 10, "critical_cves": 1, "high_cves": 2, "medium_cves": 3,
    "low_cves": 4, "packages_with_updates": 7, "kernel_update_available": True,
    "previous_total_cves": 25, "cves_fixed": 15, "critical_cves_fixed": 2, "high_cves_fixed": 3,
    "medium_cves_fixed": 4, "low_cves_fixed": 6,
}


def reply_for(method, path):
    """(status, content type, body bytes) for one request."""
    if mode == "ok":
        if path.endswith("/scan"):
            return 200, "application/json", json.dumps(SCAN).encode()
        return 200, "application/json", b'{"total_number_of_packages_with_update": 12, "has_kernel_update": true}'
    if mode == "failure":
        return 200, "application/json", b'{"success": false, "error": "vulnerability database is out of date"}'
    if mode == "status500":
        if path.endswith("/scan"):
            return 500, "application/json", b'{"success": false, "error": "scanner crashed: exit status 2"}'
        return 500, "application/json", b'{"output": "E: dpkg was interrupted", "error": "exit status 100"}'
    if mode == "status500-noerror":
        return 500, "application/json", b'{"output": "no error text"}'
    if mode == "html":
        return 502, "text/html", b"<html><head><title>502 Bad Gateway</title></head><body>nginx</body></html>"
    if mode == "extra":
        body = dict(SCAN, scanner={"name": "x", "version": [1, 2]}, Success=False, notes="extra")
        return 200, "application/json", json.dumps(body).encode()
    if mode == "big":
        body = dict(SCAN, padding="p" * (6 << 20), items=[{"cve": "CVE-2024-%05d" % i} for i in range(20000)])
        return 200, "application/json", json.dumps(body).encode()
    if mode == "huge":
        return 200, "application/json", b'{"padding":"' + b"x" * (80 << 20) + b'"}'
    if mode == "wrongtypes":
        return 200, "application/json", b'{"success": true, "total_cves": "ten", "cves_fixed": 1.5}'
    if mode == "empty":
        return 204, "application/json", b""
    return 404, "text/plain", b"unknown mode"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def handle_request(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with open(log, "a") as f:
            # requestline: the path exactly as sent (self.path has leading
            # slashes collapsed).
            f.write(json.dumps({"request": self.requestline, "method": self.command, "path": self.path,
                                "content_type": self.headers.get("Content-Type"),
                                "content_length": self.headers.get("Content-Length"),
                                "body": body.decode("latin-1"), "time": time.time()}) + "\n")
        status, ctype, data = reply_for(self.command, self.path)
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = handle_request
    do_POST = handle_request

    def log_message(self, *args):
        pass


HTTPServer((address, port), Handler).serve_forever()
