#!/usr/bin/env python3
"""A relay that makes a loopback service look far away: every byte is held
DELAY seconds in each direction, and a new connection costs one round trip
before it reaches the service. Counts the connections it accepted into
COUNT_FILE (rewritten on each new connection).

    wan_relay.py LISTEN_PORT UPSTREAM_PORT DELAY_SECONDS COUNT_FILE
"""
import asyncio
import sys

LISTEN, UPSTREAM, DELAY, COUNT_FILE = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
connections = 0


async def pipe(reader, writer):
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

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
            await queue.put((loop.time() + DELAY, data if data else None))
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
    await asyncio.gather(pipe(client_reader, up_writer), pipe(up_reader, client_writer),
                         return_exceptions=True)


async def main():
    server = await asyncio.start_server(handle, "127.0.0.1", LISTEN, backlog=1024)
    async with server:
        await server.serve_forever()


asyncio.run(main())
