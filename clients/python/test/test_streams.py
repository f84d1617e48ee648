"""Output through run.stdout: byte-exact under a slow consumer, and held, not lost, while the
consumer does not read."""

from __future__ import annotations

import asyncio
import hashlib
import os

import solkari_owner
from helpers import AsyncCase

SIZE = 64 << 20


class BackPressureTest(AsyncCase):
    async def test_64_mib_byte_exact_through_a_slow_consumer(self) -> None:
        source = self.scope.path("source")
        written = hashlib.sha256()
        with open(source, "wb") as out:
            for _ in range(SIZE // (4 << 20)):
                block = os.urandom(4 << 20)
                written.update(block)
                out.write(block)
        expected = written.hexdigest()
        done_file = self.scope.path("done")
        limit = 256 << 10
        args = ["/bin/sh", "-c", 'cat "$1"; echo end >&2; touch "$2"', "sh", source, done_file]
        async with solkari_owner.open_run(args, stdin="devnull", limit=limit,
                                          **self.options()) as run:
            assert run.stdout is not None and run.stderr is not None
            digest = hashlib.sha256()
            first = await run.stdout.read()
            digest.update(first)
            received = len(first)
            # The consumer stops for a while: the command is held, nothing is dropped.
            await asyncio.sleep(1.0)
            self.assertFalse(os.path.exists(done_file), "the command ran on while unread")
            self.assertLessEqual(run.stdout._size, limit + 8192)
            pauses = {SIZE // 4, SIZE // 2, 3 * SIZE // 4}
            async for chunk in run.stdout:
                digest.update(chunk)
                before = received
                received += len(chunk)
                if any(before < mark <= received for mark in pauses):
                    await asyncio.sleep(0.3)
                    self.assertFalse(os.path.exists(done_file))
            report = await run.wait()
            self.assertEqual(await run.stderr.read_all(), b"end\n")
        self.assertEqual((received, digest.hexdigest()), (SIZE, expected))
        self.assertEqual((report.dropped, report.dropped_bytes, report.returncode), (0, 0, 0))
        self.assertTrue(os.path.exists(done_file))

    async def test_wait_keeps_output_nobody_read_yet(self) -> None:
        args = ["/bin/sh", "-c", "head -c 3000000 /dev/zero; echo tail >&2"]
        async with solkari_owner.open_run(args, stdin="devnull", limit=65536,
                                          **self.options()) as run:
            report = await asyncio.wait_for(run.wait(), 30)
            assert run.stdout is not None and run.stderr is not None
            self.assertEqual(len(await run.stdout.read_all()), 3000000)
            self.assertEqual(await run.stderr.read_all(), b"tail\n")
        self.assertEqual(report.returncode, 0)

    async def test_leaving_a_held_run(self) -> None:
        args = ["/bin/sh", "-c", 'cat /dev/zero']
        async with solkari_owner.open_run(args, stdin="devnull", limit=65536,
                                          **self.options()) as run:
            assert run.stdout is not None
            await run.stdout.read()
        self.assertEqual(run.returncode, -15)
        self.assert_gone(self)
