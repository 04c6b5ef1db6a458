#!/usr/bin/env python3
"""A relay that makes a loopback service look far away: every byte is held
DELAY seconds in each direction, and a new connection costs one round trip
before it reaches the service. Counts the connections it accepted into
COUNT_FILE (rewritten on each new connection).

    wan_relay.py LISTEN_PORT UPSTREAM_PORT DELAY_SECONDS COUNT_FILE

With LOSS set in the environment (a probability per 1,460-byte segment),
each connection behaves as TCP does over a lossy link: it sends a window of
bytes per round trip that grows while nothing is lost (doubling, then by a
segment per round trip) and halves at a loss, and a lost segment holds
everything behind it on that connection for a round trip (the resend).
LINK_RATE (bytes per second, each direction) caps all connections together.
"""
import asyncio
import os
import random
import sys

LISTEN, UPSTREAM, DELAY, COUNT_FILE = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
LOSS = float(os.environ.get("LOSS", "0"))
LINK_RATE = float(os.environ.get("LINK_RATE", "0"))
MSS = 1460
RTT = 2 * DELAY
connections = 0
link_free = {"up": 0.0, "down": 0.0}  # when each direction of the link is next free
rng = random.Random(int(os.environ.get("SEED", "1")))


class Window:
    """Congestion window of one direction of one connection."""

    def __init__(self):
        self.cwnd = 10 * MSS
        self.ssthresh = float("inf")
        self.free = 0.0  # when this connection may send again

    def schedule(self, now, size, direction):
        """When a chunk of `size` bytes read at `now` has left the sender."""
        start = max(now, self.free)
        stall = 0.0
        if LOSS > 0:
            for _ in range((size + MSS - 1) // MSS):
                if rng.random() < LOSS:
                    stall += RTT
                    self.ssthresh = self.cwnd = max(self.cwnd / 2, 2 * MSS)
                elif self.cwnd < self.ssthresh:
                    self.cwnd += MSS
                else:
                    self.cwnd += MSS * MSS / self.cwnd
            start += size * RTT / self.cwnd + stall
        if LINK_RATE > 0:
            start = max(start, link_free[direction]) + size / LINK_RATE
            link_free[direction] = start
        self.free = start
        return start


async def pipe(reader, writer, direction):
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()
    window = Window()

    async def deliver():
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if data is None:
                try:
                    writer.write_eof()
                except OSError:
                    pass
                return
            writer.write(data)
            await writer.drain()

    task = asyncio.create_task(deliver())
    try:
        while True:
            data = await reader.read(65536)
            now = loop.time()
            sent = window.schedule(now, len(data), direction) if data else max(now, window.free)
            await queue.put((sent + DELAY, data if data else None))
            if not data:
                break
        await task
    except (ConnectionError, OSError):
        task.cancel()
    finally:
        writer.close()


async def handle(client_reader, client_writer):
    global connections
    connections += 1
    with open(COUNT_FILE, "w") as f:
        f.write(f"{connections}\n")
    await asyncio.sleep(2 * DELAY)  # the new connection's round trip
    try:
        up_reader, up_writer = await asyncio.open_connection("127.0.0.1", UPSTREAM)
    except OSError:
        client_writer.close()
        return
    await asyncio.gather(pipe(client_reader, up_writer, "up"), pipe(up_reader, client_writer, "down"),
                         return_exceptions=True)


async def main():
    server = await asyncio.start_server(handle, "127.0.0.1", LISTEN, backlog=1024)
    async with server:
        await server.serve_forever()


asyncio.run(main())
