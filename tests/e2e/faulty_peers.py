"""Misbehaving upstream SOCKS5 nodes for the fault tests and the soak run: each runs its own asyncio
loop in a thread on 127.0.0.1, port 0 (read .address back), and counts what it saw."""
import asyncio
import socket
import struct
import threading

SUCCESS = bytes([5, 0, 0, 1, 0, 0, 0, 0, 0, 0])


class FaultyNode:
    """A SOCKS5 node (user name and password accepted whatever they are) that behaves as `mode` says:

    silent   accepts and never answers
    garbage  answers the greeting with junk and closes
    reset    completes the handshake, sends `size` bytes, then resets the connection
    endless  completes the handshake, then streams without end until the peer goes
    slow     completes the handshake, then sends `size` bytes one small piece at a time
    echo     completes the handshake, then sends back what it gets
    """

    def __init__(self, mode, size=100_000):
        self.mode = mode
        self.size = size
        self.accepted = 0
        self.closed_by_peer = 0
        self.open = 0
        self._ready = threading.Event()
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        self._ready.wait(10)

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"

    def _run(self):
        asyncio.set_event_loop(self._loop)
        self._server = self._loop.run_until_complete(
            asyncio.start_server(self._serve, "127.0.0.1", 0, backlog=4096, limit=1 << 16))
        self.port = self._server.sockets[0].getsockname()[1]
        self._ready.set()
        self._loop.run_forever()

    async def _handshake(self, reader, writer):
        head = await reader.readexactly(2)
        methods = await reader.readexactly(head[1])
        if 2 in methods:
            writer.write(bytes([5, 2]))
            sub = await reader.readexactly(2)
            await reader.readexactly(sub[1])
            plen = (await reader.readexactly(1))[0]
            await reader.readexactly(plen)
            writer.write(bytes([1, 0]))
        else:
            writer.write(bytes([5, 0]))
        req = await reader.readexactly(4)
        kind = req[3]
        if kind == 1:
            await reader.readexactly(4)
        elif kind == 3:
            await reader.readexactly((await reader.readexactly(1))[0])
        elif kind == 4:
            await reader.readexactly(16)
        await reader.readexactly(2)
        writer.write(SUCCESS)
        await writer.drain()

    async def _serve(self, reader, writer):
        self.accepted += 1
        self.open += 1
        try:
            if self.mode == "silent":
                while await reader.read(65536):
                    pass
                self.closed_by_peer += 1
                return
            if self.mode == "garbage":
                await reader.read(3)
                writer.write(b"\xde\xad\xbe\xef" * 8)
                await writer.drain()
                return
            await self._handshake(reader, writer)
            if self.mode == "reset":
                writer.write(bytes(i % 256 for i in range(self.size)))
                await writer.drain()
                await asyncio.sleep(0.05)
                sock = writer.get_extra_info("socket")
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                writer.transport.abort()
                return
            if self.mode == "endless":
                chunk = b"x" * 65536
                while True:
                    writer.write(chunk)
                    await writer.drain()
            if self.mode == "slow":
                for at in range(0, self.size, 512):
                    writer.write(bytes(i % 256 for i in range(at, min(at + 512, self.size))))
                    await writer.drain()
                    await asyncio.sleep(0.01)
                writer.close()
                return
            if self.mode == "echo":
                while True:
                    data = await reader.read(65536)
                    if not data:
                        break
                    writer.write(data)
                    await writer.drain()
                writer.close()
                return
        except (ConnectionError, asyncio.IncompleteReadError, OSError):
            self.closed_by_peer += 1
        finally:
            self.open -= 1
            if not writer.transport.is_closing():
                writer.transport.abort()

    def close(self):
        def stop():
            self._server.close()
            self._loop.stop()
        self._loop.call_soon_threadsafe(stop)
        self._thread.join(10)
