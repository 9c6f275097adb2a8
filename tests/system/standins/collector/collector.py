#!/usr/bin/python3
"""A second stand-in log collector, on Python's grpcio: an independent gRPC
server implementation to check the client against. Same options (the ones
the tests use) and the same records as collector.cc:

  collector.py --listen HOST:PORT (--cert FILE --key FILE | --plaintext)
               [--log FILE] [--ready FILE] [--count-only]

The messages are decoded with the runtime's own protobuf classes, made from
logs.proto by protoc (--proto FILE, default: the tree's src/rpc/logs.proto).
"""
import argparse
import itertools
import json
import os
import subprocess
import sys
import threading
import time
from concurrent import futures

import grpc
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory


def load_messages(proto):
    fds = descriptor_pb2.FileDescriptorSet.FromString(subprocess.run(
        ["protoc", "--proto_path=" + os.path.dirname(proto), "-o", "/dev/stdout",
         os.path.basename(proto)], check=True, stdout=subprocess.PIPE).stdout)
    pool = descriptor_pool.DescriptorPool()
    for f in fds.file:
        pool.Add(f)
    factory = message_factory.MessageFactory(pool)
    return (factory.GetPrototype(pool.FindMessageTypeByName("LogLine")),
            factory.GetPrototype(pool.FindMessageTypeByName("ReceiveResponse")))


def now_ms():
    return int(time.time() * 1000)


class Log:
    def __init__(self, path):
        self.f = open(path, "a", encoding="utf-8", errors="surrogateescape") if path else None
        self.mu = threading.Lock()

    def write(self, rec):
        if not self.f:
            return
        with self.mu:
            self.f.write(json.dumps(rec, ensure_ascii=False) + "\n")
            self.f.flush()


def was_cancelled(ctx):
    """Whether the client cancelled the call (a reset stream or a dropped
    connection); to be asked once the call is over.

    A cancel can end the request iterator just as a half-close does, when the
    stream's failed last read is handled before the cancel notice: the
    iterator and is_active() cannot tell them apart. The synchronous API has
    no public accessor for the call's end, so this reads the server's own
    record of it (a grpcio without it leaves the call with no end record).
    """
    return ctx._state.client == "cancelled"


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--plaintext", action="store_true")
    ap.add_argument("--log")
    ap.add_argument("--ready")
    ap.add_argument("--count-only", action="store_true")
    ap.add_argument("--proto", default=os.path.join(here, "../../../../src/rpc/logs.proto"))
    opts = ap.parse_args()
    LogLine, ReceiveResponse = load_messages(os.path.normpath(opts.proto))
    log = Log(opts.log)
    ids = itertools.count(1)

    def send_log(requests, ctx):
        call = next(ids)
        start = now_ms()
        log.write({"event": "start", "call": call, "peer": ctx.peer(),
                   "cert": [v for k, v in ctx.invocation_metadata() if k == "moravent-cert"],
                   "ms": start})
        messages = nbytes = 0
        read_to_end = False
        try:
            for msg in requests:
                if not opts.count_only:
                    log.write({"event": "line", "call": call, "seq": messages, "pipe": msg.pipe,
                               "line": msg.line, "timestamp": msg.timestamp, "ms": now_ms()})
                messages += 1
                nbytes += len(msg.line.encode("utf-8"))
            read_to_end = True
        finally:
            # How the call ended is known only once it is over: record the
            # end from its callback.
            def done():
                cancelled = was_cancelled(ctx)
                half_closed = read_to_end and not cancelled
                how = "closed" if half_closed and ctx.code() in (None, grpc.StatusCode.OK) \
                    else "cancelled"
                log.write({"event": "end", "call": call, "how": how, "half_closed": half_closed,
                           "messages": messages, "bytes": nbytes, "ms": now_ms()})
            if not ctx.add_callback(done):
                done()
        return ReceiveResponse(message="received %d lines" % messages,
                               elapsed_time=now_ms() - start)

    handler = grpc.method_handlers_generic_handler("Halvet", {
        "SendLog": grpc.stream_unary_rpc_method_handler(
            send_log, request_deserializer=LogLine.FromString,
            response_serializer=ReceiveResponse.SerializeToString)})
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=8))
    server.add_generic_rpc_handlers((handler,))
    if opts.plaintext:
        port = server.add_insecure_port(opts.listen)
    else:
        with open(opts.key, "rb") as k, open(opts.cert, "rb") as c:
            creds = grpc.ssl_server_credentials([(k.read(), c.read())])
        port = server.add_secure_port(opts.listen, creds)
    if not port:
        sys.exit("collector.py: cannot listen on " + opts.listen)
    server.start()
    if opts.ready:
        host = opts.listen.rsplit(":", 1)[0]
        with open(opts.ready + ".tmp", "w") as f:
            f.write("%s:%d\n" % (host, port))
        os.rename(opts.ready + ".tmp", opts.ready)
    server.wait_for_termination()


if __name__ == "__main__":
    main()
