#!/usr/bin/python3
"""TCP relay: relay.py READY LISTEN=TARGET... (each ADDR:PORT).

Copies bytes both ways between each connection to LISTEN and a new one to
its TARGET, so that one server answers on several ports and addresses.
Writes READY once every listener is bound.
"""
import asyncio
import sys


async def pipe(reader, writer):
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
    except (ConnectionError, asyncio.CancelledError):
        pass
    finally:
        try:
            writer.close()
        except Exception:
            pass


def handler(target):
    host, port = target.rsplit(":", 1)

    async def handle(reader, writer):
        try:
            t_reader, t_writer = await asyncio.open_connection(host, int(port))
        except OSError:
            writer.close()
            return
        await asyncio.gather(pipe(reader, t_writer), pipe(t_reader, writer))

    return handle


async def main(ready, pairs):
    servers = []
    for pair in pairs:
        listen, target = pair.split("=")
        host, port = listen.rsplit(":", 1)
        servers.append(await asyncio.start_server(handler(target), host, int(port)))
    with open(ready, "w") as f:
        f.write("ready\n")
    await asyncio.gather(*(s.serve_forever() for s in servers))


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], sys.argv[2:]))
