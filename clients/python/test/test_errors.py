"""Every error class, each raised where it says what to do, and nothing left behind."""

from __future__ import annotations

import asyncio
import os
import signal
import stat
from typing import List

import solkari_owner
from helpers import BINARY, AsyncCase, shell


class StartErrorsTest(AsyncCase):
    def fake(self, body: str) -> str:
        """A stand-in supervisor: a shell script printing ``body``'s lines."""
        path = self.scope.path("fake-supervisor")
        with open(path, "w") as script:
            script.write("#!/bin/sh\n" + body)
        os.chmod(path, stat.S_IRWXU)
        return path

    async def test_supervisor_not_found(self) -> None:
        with self.assertRaises(solkari_owner.SupervisorNotFound) as caught:
            await solkari_owner.run(["true"], binary="/nonexistent/solkari-owner", env=self.scope.env)
        self.assertIn("binary=", str(caught.exception))
        self.assertIn("SOLKARI_OWNER_BINARY", str(caught.exception))
        self.assertIsInstance(caught.exception, solkari_owner.StartError)
        saved = os.environ.get("SOLKARI_OWNER_BINARY")
        os.environ["SOLKARI_OWNER_BINARY"] = "/nonexistent/from-the-variable"
        try:
            with self.assertRaises(solkari_owner.SupervisorNotFound) as caught:
                await solkari_owner.run(["true"], env=self.scope.env)
            self.assertIn("/nonexistent/from-the-variable", str(caught.exception))
            os.environ["SOLKARI_OWNER_BINARY"] = BINARY
            self.assertEqual((await solkari_owner.run(["true"], env=self.scope.env)).returncode, 0)
        finally:
            if saved is None:
                del os.environ["SOLKARI_OWNER_BINARY"]
            else:
                os.environ["SOLKARI_OWNER_BINARY"] = saved

    async def test_start_errors(self) -> None:
        plain = self.scope.path("plain-file")
        with open(plain, "w") as f:
            f.write("#!/bin/sh\n")
        cases: List[tuple[List[str], str]] = [
            (["/nonexistent/program"], "does not exist"),
            (["no-such-program-anywhere"], "was not found on PATH"),
            ([plain], "is not an executable"),
            (["./plain-file"], "is not an executable"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                with self.assertRaises(solkari_owner.StartError) as caught:
                    await solkari_owner.run(args, **self.options())
                self.assertIn(text, str(caught.exception))
                self.assertNotIsInstance(caught.exception, solkari_owner.SupervisorNotFound)
        with self.assertRaises(solkari_owner.StartError):
            await solkari_owner.run(["true"], **dict(self.options(), cwd="/nonexistent/dir"))
        env = dict(self.scope.env, TMPDIR="/nonexistent/tmp")
        with self.assertRaises(solkari_owner.StartError) as caught:
            await solkari_owner.run(["true"], **dict(self.options(), env=env))
        self.assertEqual(caught.exception.supervisor_message, "TMPDIR is not a directory: /nonexistent/tmp")
        self.assert_gone(self)

    async def test_cleanup_error_when_the_supervisor_is_killed(self) -> None:
        async with solkari_owner.open_run(shell("echo up; sleep 300"), **self.options()) as run:
            assert run.stdout is not None
            await self.read_until(run.stdout, b"up", bytearray())
            os.kill(run.supervisor_pid, signal.SIGKILL)
            with self.assertRaises(solkari_owner.CleanupError) as caught:
                await run.wait()
            self.assertEqual(caught.exception.pid, run.pid)
            self.assertEqual(caught.exception.exit_status, -signal.SIGKILL)
            self.assertIn(str(run.pid), str(caught.exception))
        # The supervisor's sentinel kills what is left of the group and removes its directory.
        await self.eventually(lambda: not self.scope.alive() and not self.scope.leftovers(),
                              "the sentinel's cleanup")

    async def test_cleanup_error_on_a_fatal_failure(self) -> None:
        fake = self.fake('echo \'{"version":1,"event":"started","pid":999999}\'\nread w\n'
                         'echo \'{"version":1,"event":"failed","stage":"native_api","scope":"unknown"}\'\n'
                         'echo "owner error: scope confirmation deadline" >&2\nexit 1\n')
        with self.assertRaises(solkari_owner.CleanupError) as caught:
            await solkari_owner.run(["true"], **dict(self.options(), binary=fake))
        error = caught.exception
        self.assertEqual((error.pid, error.supervisor_message, error.exit_status),
                         (999999, "scope confirmation deadline", 1))
        assert error.failed is not None
        self.assertEqual(error.failed["stage"], "native_api")

    async def test_protocol_errors(self) -> None:
        reaped = '{"version":1,"event":"reaped","active":0,"reason":"owner_eof"}'
        for bad in ("not json", '{"version":2,"event":"started","pid":1}',
                    '{"version":1,"event":"output","stream":"stdout","data":"!!"}',
                    '{"version":1,"event":"root_exit"}'):
            with self.subTest(line=bad):
                fake = self.fake("echo '{\"version\":1,\"event\":\"started\",\"pid\":999999}'\n"
                                 f"echo '{bad}'\ncat >/dev/null\necho '{reaped}'\n")
                with self.assertRaises(solkari_owner.ProtocolError) as caught:
                    await asyncio.wait_for(
                        solkari_owner.run(["true"], **dict(self.options(), binary=fake)), 20)
                assert caught.exception.report is not None
                self.assertEqual(caught.exception.report.reason, "owner_eof")
        long_line = ("head -c 3000000 /dev/zero | tr '\\0' x; echo\n"
                     f"cat >/dev/null\necho '{reaped}'\n")
        fake = self.fake("echo '{\"version\":1,\"event\":\"started\",\"pid\":999999}'\n" + long_line)
        with self.assertRaises(solkari_owner.ProtocolError) as caught:
            await solkari_owner.run(["true"], **dict(self.options(), binary=fake))
        self.assertIn("longer than", str(caught.exception))
        assert caught.exception.report is not None
        fake = self.fake("printf '{\"version\":1,\"event\":\"started\",\"pid\":9}'\n")
        with self.assertRaises(solkari_owner.ProtocolError):
            await solkari_owner.run(["true"], **dict(self.options(), binary=fake))

    async def test_bad_arguments_start_nothing(self) -> None:
        with self.assertRaises(TypeError):
            solkari_owner.open_run("echo hi", **self.options())
        with self.assertRaises(ValueError):
            solkari_owner.open_run(["true"], stop_signal="SIGKILL", **self.options())
        with self.assertRaises(ValueError):
            await solkari_owner.run(["true"], grace=0, **self.options())
        with self.assertRaises(ValueError):
            solkari_owner.open_terminal(["true"], cols=0, **self.options())


class CancelDuringStartTest(AsyncCase):
    async def test_cancellation_at_every_step_of_the_start(self) -> None:
        """Cancelled at any moment of the start, the call still ends with nothing left."""
        loop = asyncio.get_running_loop()
        for steps in range(0, 12):
            with self.subTest(steps=steps):
                entered: List[bool] = []

                async def enter() -> None:
                    async with solkari_owner.open_run(shell("sleep 300"), **self.options()):
                        entered.append(True)
                        await asyncio.sleep(300)

                task = loop.create_task(enter())
                for _ in range(steps):
                    await asyncio.sleep(0)
                if steps > 6:
                    await asyncio.sleep(0.005 * (steps - 6) ** 2)
                task.cancel()
                with self.assertRaises(asyncio.CancelledError):
                    await task
                self.assert_gone(self)
