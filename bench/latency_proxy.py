#!/usr/bin/env python3
"""A TCP proxy on 127.0.0.1 that makes loopback behave like a link with a
round trip of --rtt-ms: a new connection is held one round trip before its
first byte passes (the handshake a real link would cost), and every piece
then takes half a round trip in each direction, in order. It stops by itself
after --seconds.

    latency_proxy.py --listen PORT --to PORT [--rtt-ms 20] [--seconds 1800]
"""

import argparse
import asyncio
import time


async def pipe(reader, writer, delay):
    """Forwards what `reader` gives to `writer`, each piece `delay` seconds
    after it came, without holding up the pieces behind it."""
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    async def send():
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if data is None:
                break
            writer.write(data)
            await writer.drain()
        try:
            writer.write_eof()
        except (OSError, RuntimeError):
            pass

    sender = asyncio.create_task(send())
    try:
        while True:
            data = await reader.read(65536)
            queue.put_nowait((loop.time() + delay, data or None))
            if not data:
                break
    except OSError:
        queue.put_nowait((loop.time() + delay, None))
    try:
        await sender
    except OSError:
        pass


async def serve(listen, target, rtt):
    async def handle(client_reader, client_writer):
        try:
            await asyncio.sleep(rtt)
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target)
        except OSError:
            client_writer.close()
            return
        try:
            await asyncio.gather(pipe(client_reader, server_writer, rtt / 2),
                                 pipe(server_reader, client_writer, rtt / 2))
        finally:
            for writer in (client_writer, server_writer):
                writer.close()

    server = await asyncio.start_server(handle, "127.0.0.1", listen, backlog=512)
    return server


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--listen", type=int, required=True)
    parser.add_argument("--to", type=int, required=True)
    parser.add_argument("--rtt-ms", type=float, default=20)
    parser.add_argument("--seconds", type=float, default=1800)
    args = parser.parse_args()

    async def run():
        server = await serve(args.listen, args.to, args.rtt_ms / 1000)
        async with server:
            await asyncio.sleep(args.seconds)
    started = time.monotonic()
    try:
        asyncio.run(run())
    except KeyboardInterrupt:
        pass
    print(f"latency proxy: stopped after {time.monotonic() - started:.0f} s")


if __name__ == "__main__":
    main()
