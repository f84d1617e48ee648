"""The command's output as async iterators with back-pressure, and its input as a writer."""

from __future__ import annotations

import asyncio
import os
from collections import deque
from typing import Callable, Deque, List, Optional

DEFAULT_LIMIT = 1 << 20


class OutputStream:
    """One stream of the command's output, in order, as chunks of ``bytes``.

    Iterate it with ``async for chunk in stream`` or call ``await stream.read()`` (``b""`` at
    the end). It holds at most ``limit`` unread bytes: beyond that the client stops reading the
    supervisor, which stops reading the command, whose writes then block as on a full pipe. No
    output is ever lost; a consumer that stops reading holds the command.
    """

    def __init__(self, limit: int, room: Callable[[], None], waiting: Callable[[], bool]) -> None:
        self._chunks: Deque[bytes] = deque()
        self._size = 0
        self._limit = limit
        self._room = room
        self._waiting = waiting
        self._eof = False
        self._touched = False
        self._discard = False
        self._waiter: Optional[asyncio.Future[None]] = None

    @property
    def full(self) -> bool:
        """True while this stream holds the command. A stream nobody has read yet does not
        hold a run someone awaits with ``wait()``: it is kept in memory for later instead."""
        if self._discard or self._size < self._limit:
            return False
        return self._touched or not self._waiting()

    def feed(self, data: bytes) -> None:
        if self._discard or self._eof or not data:
            return
        self._chunks.append(data)
        self._size += len(data)
        self._wake()

    def end(self) -> None:
        self._eof = True
        self._wake()

    def discard(self) -> None:
        """Drops what is buffered and all that follows: nobody will read it."""
        self._discard = True
        self._chunks.clear()
        self._size = 0
        self._room()

    def take_all(self) -> bytes:
        data = b"".join(self._chunks)
        self._chunks.clear()
        self._size = 0
        return data

    def _wake(self) -> None:
        waiter, self._waiter = self._waiter, None
        if waiter is not None and not waiter.done():
            waiter.set_result(None)

    async def read(self) -> bytes:
        """The next chunk, or ``b""`` once the stream has ended."""
        self._touched = True
        while not self._chunks and not self._eof:
            if self._waiter is None or self._waiter.done():
                self._waiter = asyncio.get_running_loop().create_future()
            await self._waiter
        if not self._chunks:
            return b""
        was_full = self._size >= self._limit
        chunk = self._chunks.popleft()
        self._size -= len(chunk)
        if was_full and self._size < self._limit:
            self._room()
        return chunk

    async def read_all(self) -> bytes:
        """Everything up to the end of the stream."""
        parts: List[bytes] = []
        while True:
            chunk = await self.read()
            if not chunk:
                return b"".join(parts)
            parts.append(chunk)

    def __aiter__(self) -> OutputStream:
        return self

    async def __anext__(self) -> bytes:
        chunk = await self.read()
        if not chunk:
            raise StopAsyncIteration
        return chunk


class _WriteProtocol(asyncio.BaseProtocol):
    def __init__(self) -> None:
        self.paused = False
        self.lost = False
        self.waiters: List[asyncio.Future[None]] = []

    def pause_writing(self) -> None:
        self.paused = True

    def resume_writing(self) -> None:
        self.paused = False
        self._wake()

    def connection_lost(self, exc: Optional[Exception]) -> None:
        self.lost = True
        self._wake()

    def _wake(self) -> None:
        waiters, self.waiters = self.waiters, []
        for waiter in waiters:
            if not waiter.done():
                waiter.set_result(None)


class InputWriter:
    """The command's standard input, like an ``asyncio.StreamWriter``: ``write`` buffers,
    ``await drain()`` waits while the pipe is full, ``close()`` gives the command end of file.
    Once the command no longer reads it, ``drain`` raises ``BrokenPipeError``."""

    def __init__(self, transport: asyncio.WriteTransport, protocol: _WriteProtocol) -> None:
        self._transport = transport
        self._protocol = protocol

    @classmethod
    async def connect(cls, fd: int) -> InputWriter:
        pipe = os.fdopen(fd, "wb", buffering=0)
        try:
            transport, protocol = await asyncio.get_running_loop().connect_write_pipe(_WriteProtocol, pipe)
        except BaseException:
            pipe.close()
            raise
        return cls(transport, protocol)

    def write(self, data: bytes) -> None:
        if self._protocol.lost or self._transport.is_closing():
            raise BrokenPipeError("the command's input is closed")
        self._transport.write(data)

    def writelines(self, data: List[bytes]) -> None:
        for item in data:
            self.write(item)

    async def drain(self) -> None:
        while True:
            if self._protocol.lost:
                raise BrokenPipeError("the command no longer reads its input")
            if not self._protocol.paused:
                return
            waiter = asyncio.get_running_loop().create_future()
            self._protocol.waiters.append(waiter)
            await waiter

    def can_write_eof(self) -> bool:
        return True

    def write_eof(self) -> None:
        self.close()

    def is_closing(self) -> bool:
        return self._transport.is_closing()

    def close(self) -> None:
        """Ends the command's input once what was written has gone out."""
        self._transport.close()

    def abort(self) -> None:
        """Ends the command's input at once, dropping what was not written yet."""
        if not self._protocol.lost:
            self._transport.abort()

    async def wait_closed(self) -> None:
        while not self._protocol.lost:
            waiter = asyncio.get_running_loop().create_future()
            self._protocol.waiters.append(waiter)
            await waiter
