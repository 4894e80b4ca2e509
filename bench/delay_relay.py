#!/usr/bin/env python3
"""A TCP relay that puts a fixed delay in front of a server: every chunk read from either side is
held for the given time before it is written to the other side, in order. The benchmark puts it in
front of a SOCKS node to count the round trips of an opening (netem is not available everywhere).

  delay_relay.py --port PORT --target HOST:PORT [--delay-ms 10]

Listens on 127.0.0.1:PORT; each client gets its own connection to the target. The end of one side's
stream becomes, once the bytes before it are written, a shutdown of sending on the other side; the
pair closes when both directions have ended, or at once when either side fails.
"""
import argparse
import asyncio
import signal

CHUNK = 65536
QUEUED = 64  # chunks held per direction before the reader waits


async def pump(reader, writer, delay):
    """Copies one direction: reads chunks as they come, writes each `delay` seconds after it came."""
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue(QUEUED)

    async def read():
        while True:
            try:
                data = await reader.read(CHUNK)
            except OSError:
                data = None  # a reset: the writer ends the pair once it gets there
            await queue.put((loop.time() + delay, data))
            if not data:
                return

    async def write():
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if data is None:
                raise ConnectionResetError("the other side failed")
            if not data:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            writer.write(data)
            await writer.drain()

    reading = asyncio.ensure_future(read())
    try:
        await write()
    finally:
        reading.cancel()


async def serve(client_reader, client_writer, target, delay):
    try:
        node_reader, node_writer = await asyncio.open_connection(*target)
    except OSError:
        client_writer.close()
        return
    ways = [asyncio.ensure_future(pump(client_reader, node_writer, delay)),
            asyncio.ensure_future(pump(node_reader, client_writer, delay))]
    try:
        # A failed direction ends the pair; a clean end waits for the other direction.
        done, pending = await asyncio.wait(ways, return_when=asyncio.FIRST_EXCEPTION)
        for way in pending:
            way.cancel()
        for way in done:
            way.exception()  # seen; a reset ends the pair like a clean end
    finally:
        for writer in (node_writer, client_writer):
            writer.close()


async def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--target", required=True, help="HOST:PORT")
    parser.add_argument("--delay-ms", type=float, default=10.0, help="hold of every chunk, each direction")
    opts = parser.parse_args()
    host, port = opts.target.rsplit(":", 1)
    target = (host, int(port))
    delay = opts.delay_ms / 1000
    server = await asyncio.start_server(lambda r, w: serve(r, w, target, delay), "127.0.0.1", opts.port,
                                        backlog=1024)
    stop = asyncio.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):
        asyncio.get_running_loop().add_signal_handler(signum, stop.set)
    async with server:
        await stop.wait()


if __name__ == "__main__":
    asyncio.run(main())
