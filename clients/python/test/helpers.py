"""Shared by every test file: the built supervisor, and a private scope per test (its own
TMPDIR, a marker in the environment of everything it starts) that proves nothing was left."""

from __future__ import annotations

import asyncio
import functools
import os
import secrets
import shutil
import signal
import tempfile
import time
import unittest
from typing import Any, Awaitable, Callable, Dict, List, Set

import solkari_owner

BINARY = os.environ.get("SOLKARI_OWNER_BINARY", "")
MARKER_NAME = "SOLKARI_PY_TEST_MARKER"
# Only a broken run waits this long.
PATIENCE = 20.0
TEST_LIMIT = 120.0


def marked(marker: str) -> List[int]:
    """Live processes whose environment carries the marker (a zombie's environment reads
    empty: it is gone but for its exit status)."""
    needle = f"{MARKER_NAME}={marker}\0".encode()
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            with open(f"/proc/{name}/environ", "rb") as environ:
                if needle in environ.read():
                    found.append(int(name))
        except OSError:
            pass
    return found


def describe(pid: int) -> str:
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
            words = cmdline.read().replace(b"\0", b" ").decode(errors="replace").strip()
        return f"{pid} {words}"
    except OSError:
        return f"{pid} (gone)"


def open_descriptors() -> Set[str]:
    """This process's open descriptors, with what each one is."""
    found = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            found.add(f"{fd} {os.readlink(f'/proc/self/fd/{fd}')}")
        except OSError:
            pass
    return found


def parent(pid: int) -> int:
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return int(stat.read().rsplit(")", 1)[1].split()[1])
    except (OSError, ValueError, IndexError):
        return 0


def shell(script: str) -> List[str]:
    return ["/bin/sh", "-c", script]


class Scope:
    """A directory for the test's files, a TMPDIR for the supervisor's private directory, and
    a marker that every process of the test's runs inherits."""

    def __init__(self) -> None:
        self.dir = tempfile.mkdtemp(prefix="solkari-py-test-")
        self.tmp = os.path.join(self.dir, "tmp")
        self.work = os.path.join(self.dir, "work")
        os.mkdir(self.tmp)
        os.mkdir(self.work)
        self.marker = secrets.token_hex(12)
        self.env: Dict[str, str] = dict(os.environ)
        self.env.update({"TMPDIR": self.tmp, MARKER_NAME: self.marker})
        self.env.pop("SOLKARI_OWNER_BINARY", None)

    def path(self, name: str) -> str:
        return os.path.join(self.work, name)

    def alive(self) -> List[str]:
        """The processes of the scope's runs alive now, but for the supervisor's sentinel,
        which can outlive the supervisor by moments (it is not the client's child): it runs
        the supervisor's command line, or none once it is exiting, and its parent is not this
        process (a supervisor still running is this process's child, and counts)."""
        found = []
        for pid in marked(self.marker):
            description = describe(pid)
            words = description.split(" ")
            exiting = description == f"{pid} " or words[1:2] == ["(gone)"]
            sentinel = words[1:2] == [BINARY] and parent(pid) != os.getpid()
            if not exiting and not sentinel:
                found.append(description)
        return found

    def leftovers(self) -> List[str]:
        return os.listdir(self.tmp)

    def close(self) -> List[str]:
        """Kills whatever a failed test left (reporting it) and removes the directory."""
        deadline = time.monotonic() + 3.0
        while marked(self.marker) and time.monotonic() < deadline:
            time.sleep(0.02)
        left = marked(self.marker)
        described = [describe(pid) for pid in left]
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + PATIENCE
        while marked(self.marker) and time.monotonic() < deadline:
            time.sleep(0.02)
        shutil.rmtree(self.dir, ignore_errors=True)
        return described


class ScopedMixin:
    """Each test gets ``self.scope``; at its end nothing it started may be alive and no
    socket directory may be left in its TMPDIR."""

    scope: Scope

    def open_scope(self, case: unittest.TestCase) -> None:
        self.scope = Scope()
        self.descriptors = open_descriptors()
        case.addCleanup(self._close_scope, case)

    def _close_scope(self, case: unittest.TestCase) -> None:
        leftovers = self.scope.leftovers()
        left = self.scope.close()
        case.assertEqual(left, [], "processes left behind by the test")
        case.assertEqual(leftovers, [], "socket directory left behind by the test")
        case.assertEqual(open_descriptors() - self.descriptors, set(),
                         "descriptors left open by the test")

    def assert_gone(self, case: unittest.TestCase) -> None:
        """Right now (not eventually): nothing of the scope alive, no socket directory."""
        case.assertEqual(self.scope.alive(), [], "processes alive after the call ended")
        case.assertEqual(self.scope.leftovers(), [], "socket directory left after the call ended")


class AsyncCase(ScopedMixin, unittest.IsolatedAsyncioTestCase):
    """A test body that hangs is cancelled after two minutes (its runs then end in order),
    so that a broken client fails the test instead of stalling the suite."""

    def __init_subclass__(cls, **kwargs: Any) -> None:
        super().__init_subclass__(**kwargs)
        for name, method in list(vars(cls).items()):
            if name.startswith("test") and asyncio.iscoroutinefunction(method):
                setattr(cls, name, bounded(method))

    def setUp(self) -> None:
        self.open_scope(self)

    def options(self) -> Dict[str, Any]:
        return {"binary": BINARY, "env": self.scope.env, "cwd": self.scope.work}

    async def eventually(self, check: Callable[[], bool], what: str) -> None:
        deadline = time.monotonic() + PATIENCE
        while not check():
            if time.monotonic() > deadline:
                self.fail(f"never happened: {what}")
            await asyncio.sleep(0.02)

    async def read_until(self, stream: solkari_owner.OutputStream, needle: bytes,
                         seen: bytearray) -> None:
        """Reads ``stream`` into ``seen`` until ``needle`` appears in it."""
        async def reading() -> None:
            while needle not in seen:
                chunk = await stream.read()
                if not chunk:
                    self.fail(f"stream ended before {needle!r}; read {bytes(seen)!r}")
                seen.extend(chunk)
        try:
            await asyncio.wait_for(reading(), PATIENCE)
        except asyncio.TimeoutError:
            self.fail(f"no {needle!r} in time; read {bytes(seen)[-400:]!r}")


def bounded(method: Callable[[Any], Awaitable[None]]) -> Callable[[Any], Awaitable[None]]:
    @functools.wraps(method)
    async def within_limit(self: Any) -> None:
        try:
            await asyncio.wait_for(method(self), TEST_LIMIT)
        except asyncio.TimeoutError:
            raise AssertionError(f"the test did not finish within {TEST_LIMIT} seconds") from None
    return within_limit


class SyncCase(ScopedMixin, unittest.TestCase):
    def setUp(self) -> None:
        self.open_scope(self)


def wait_for_file(path: str) -> Awaitable[None]:
    async def waiting() -> None:
        deadline = time.monotonic() + PATIENCE
        while not os.path.exists(path):
            if time.monotonic() > deadline:
                raise AssertionError(f"{path} never appeared")
            await asyncio.sleep(0.02)
    return waiting()
