#!/usr/bin/env python3
"""A relay that holds traffic for a fixed time in each direction.

    delay_relay.py LISTEN_ADDR TARGET_ADDR DELAY_MS --udp PORTS --tcp PORTS

Listens on LISTEN_ADDR at every given port and forwards to the same port on
TARGET_ADDR. Every datagram and every piece of a TCP stream waits DELAY_MS
before it is passed on, on the way in and again on the way out, so one
request and its reply take two delays more than they would directly. The lab
uses it where the kernel has no netem queue (gVisor, some containers): the
check-up then sees a round trip of about 2 * DELAY_MS all the same.

Order within one direction is kept: each direction has one queue that hands
its items on in arrival order, each no earlier than its arrival plus the
delay. Bounded throughout: UDP sessions expire when idle and are capped in
number, TCP connections too. SIGTERM and SIGINT end it.
"""

import argparse
import asyncio
import signal
import socket
import sys
import time

IDLE_SECONDS = 30.0  # a UDP session or TCP connection with no traffic ends
MAX_UDP_SESSIONS = 256  # per port
MAX_TCP_CONNECTIONS = 256  # in all
QUEUE_LIMIT = 1024  # items one direction may hold; more are dropped (UDP) or end the link (TCP)


def log(message):
    print(f"delay_relay: {message}", file=sys.stderr, flush=True)


class DelayLine:
    """One direction: items come out in order, each DELAY after it went in."""

    def __init__(self, delay, deliver, on_overflow=None):
        self._delay = delay
        self._deliver = deliver
        self._on_overflow = on_overflow
        self._queue = asyncio.Queue(QUEUE_LIMIT)
        self._task = asyncio.get_running_loop().create_task(self._run())

    def put(self, item):
        try:
            self._queue.put_nowait((time.monotonic() + self._delay, item))
        except asyncio.QueueFull:
            if self._on_overflow:
                self._on_overflow()

    async def _run(self):
        while True:
            due, item = await self._queue.get()
            wait = due - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            result = self._deliver(item)
            if asyncio.iscoroutine(result):
                await result

    def close(self):
        self._task.cancel()


# --- UDP ------------------------------------------------------------------------------


class UdpUpstream(asyncio.DatagramProtocol):
    """The relay's socket towards the target for one client address."""

    def __init__(self, session):
        self.session = session

    def datagram_received(self, data, addr):
        self.session.from_target(data)

    def error_received(self, exc):
        pass  # a refused port: the client simply gets no reply, as it would directly


class UdpSession:
    def __init__(self, listener, client):
        self.listener = listener
        self.client = client
        self.transport = None
        self.opened = asyncio.get_running_loop().create_future()
        self.last = time.monotonic()
        self.inbound = DelayLine(listener.delay, self._send_to_target)
        self.outbound = DelayLine(listener.delay, self._send_to_client)

    async def open(self):
        loop = asyncio.get_running_loop()
        try:
            self.transport, _ = await loop.create_datagram_endpoint(
                lambda: UdpUpstream(self), remote_addr=(self.listener.target, self.listener.port))
        finally:
            if not self.opened.done():
                self.opened.set_result(None)

    def from_client(self, data):
        self.last = time.monotonic()
        self.inbound.put(data)

    def from_target(self, data):
        self.last = time.monotonic()
        self.outbound.put(data)

    async def _send_to_target(self, data):
        # The first datagram may come due before the upstream socket is open.
        await self.opened
        if self.transport is not None:
            self.transport.sendto(data)

    def _send_to_client(self, data):
        self.listener.transport.sendto(data, self.client)

    def close(self):
        self.inbound.close()
        self.outbound.close()
        if not self.opened.done():
            self.opened.set_result(None)
        if self.transport is not None:
            self.transport.close()


class UdpListener(asyncio.DatagramProtocol):
    def __init__(self, target, port, delay):
        self.target = target
        self.port = port
        self.delay = delay
        self.transport = None
        self.sessions = {}

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        session = self.sessions.get(addr)
        if session is None:
            self.expire(force=len(self.sessions) >= MAX_UDP_SESSIONS)
            session = UdpSession(self, addr)
            self.sessions[addr] = session
            # The datagram goes into the delay line now, so its time runs
            # from its arrival; the upstream socket is ready long before.
            session.from_client(data)
            asyncio.get_running_loop().create_task(self._open(session))
            return
        session.from_client(data)

    async def _open(self, session):
        try:
            await session.open()
        except OSError as e:
            log(f"UDP {self.port}: cannot open the way to the target: {e}")
            self.sessions.pop(session.client, None)
            session.close()

    def error_received(self, exc):
        pass

    def expire(self, force=False):
        now = time.monotonic()
        for addr, session in list(self.sessions.items()):
            if now - session.last > IDLE_SECONDS:
                del self.sessions[addr]
                session.close()
        if force and len(self.sessions) >= MAX_UDP_SESSIONS:
            oldest = min(self.sessions, key=lambda a: self.sessions[a].last)
            self.sessions.pop(oldest).close()


# --- TCP ------------------------------------------------------------------------------


class TcpRelay:
    def __init__(self, target, port, delay):
        self.target = target
        self.port = port
        self.delay = delay
        self.count = 0

    async def handle(self, client_reader, client_writer):
        if self.count >= MAX_TCP_CONNECTIONS:
            client_writer.close()
            return
        self.count += 1
        try:
            try:
                target_reader, target_writer = await asyncio.wait_for(
                    asyncio.open_connection(self.target, self.port), IDLE_SECONDS)
            except (OSError, asyncio.TimeoutError) as e:
                log(f"TCP {self.port}: cannot reach the target: {e}")
                return
            done = asyncio.Event()
            inbound = DelayLine(self.delay, lambda item: self._write(target_writer, item),
                                done.set)
            outbound = DelayLine(self.delay, lambda item: self._write(client_writer, item),
                                 done.set)
            pumps = [
                asyncio.create_task(self._pump(client_reader, inbound, done)),
                asyncio.create_task(self._pump(target_reader, outbound, done)),
            ]
            closer = asyncio.create_task(self._until_both_closed(pumps, done))
            try:
                await done.wait()
            finally:
                for task in pumps + [closer]:
                    task.cancel()
                inbound.close()
                outbound.close()
                target_writer.close()
        finally:
            client_writer.close()
            self.count -= 1

    async def _pump(self, reader, line, done):
        """Reads one side until its end or IDLE_SECONDS of silence; the end
        (None) travels through the delay line like the data before it."""
        try:
            while True:
                data = await asyncio.wait_for(reader.read(65536), IDLE_SECONDS)
                line.put(data if data else None)
                if not data:
                    return
        except (OSError, asyncio.TimeoutError):
            done.set()

    async def _until_both_closed(self, pumps, done):
        await asyncio.gather(*pumps, return_exceptions=True)
        # Both ends have been read to their close; give the last items time
        # to come out of their lines, then end the connection.
        await asyncio.sleep(self.delay + 0.5)
        done.set()

    @staticmethod
    async def _write(writer, item):
        try:
            if item is None:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            writer.write(item)
            await writer.drain()
        except OSError:
            pass


# --- main -----------------------------------------------------------------------------


def ports(text):
    result = []
    for item in text.split(","):
        if item:
            port = int(item)
            if not 0 < port < 65536:
                raise argparse.ArgumentTypeError(f"bad port {item}")
            result.append(port)
    return result


async def serve(args):
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    delay = args.delay_ms / 1000.0
    closers = []
    listeners = []
    for port in args.udp:
        listener = UdpListener(args.target, port, delay)
        transport, _ = await loop.create_datagram_endpoint(
            lambda listener=listener: listener, local_addr=(args.listen, port),
            family=socket.AF_INET)
        closers.append(transport.close)
        listeners.append(listener)
    for port in args.tcp:
        relay = TcpRelay(args.target, port, delay)
        server = await asyncio.start_server(relay.handle, args.listen, port,
                                            family=socket.AF_INET, reuse_address=True)
        closers.append(server.close)
    log(f"holding {args.delay_ms} ms each way: {args.listen} -> {args.target}, "
        f"UDP {','.join(map(str, args.udp)) or '-'}, TCP {','.join(map(str, args.tcp)) or '-'}")
    while not stop.is_set():
        try:
            await asyncio.wait_for(stop.wait(), IDLE_SECONDS)
        except asyncio.TimeoutError:
            for listener in listeners:
                listener.expire()
    for close in closers:
        close()
    log("ended")


def main():
    parser = argparse.ArgumentParser(description="Holds traffic a fixed time each way.")
    parser.add_argument("listen")
    parser.add_argument("target")
    parser.add_argument("delay_ms", type=int)
    parser.add_argument("--udp", type=ports, default=[])
    parser.add_argument("--tcp", type=ports, default=[])
    args = parser.parse_args()
    try:
        asyncio.run(serve(args))
    except OSError as e:
        log(f"cannot listen: {e}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
