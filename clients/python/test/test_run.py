"""run, run_sync and open_run from the outside: results, input, the stop signal on every way
a run is stopped, and nothing of the tree left when any call returns or raises."""

from __future__ import annotations

import asyncio
import hashlib
import os
import signal
import subprocess
import sys
import threading
import time
from typing import Any, Awaitable, Callable, Dict, List

import solkari_owner
from helpers import BINARY, PATIENCE, AsyncCase, SyncCase, shell, wait_for_file

# A root that leaves a daemon in a session of its own and a double-forked orphan, both
# sleeping long, and lingers a little itself (or, with "exit", leaves at once).
DAEMONS = 'setsid sleep 300 & (sleep 300 &); touch "$1"; '
LINGER = "sleep 300"
# A root with a handler for SIGTERM: it writes what it got and exits 7.
HANDLER = ('trap \'echo got-TERM; echo TERM > "$1"; exit 7\' TERM; echo armed; touch "$2"; '
           "while :; do sleep 0.05; done")


class ResultsTest(AsyncCase):
    async def test_outcomes(self) -> None:
        cases: List[Dict[str, Any]] = [
            {"script": "echo out; echo err >&2; exit 3", "code": 3, "out": b"out\n", "err": b"err\n"},
            {"script": "exit 0", "code": 0, "out": b"", "err": b""},
            {"script": "kill -USR1 $$", "code": -signal.SIGUSR1, "out": b"", "err": b""},
            {"script": "printf 'x%.0s' $(seq 1 20000)", "code": 0, "out": b"x" * 20000, "err": b""},
        ]
        for case in cases:
            with self.subTest(script=case["script"]):
                done = await solkari_owner.run(shell(case["script"]), capture_output=True,
                                               **self.options())
                self.assertEqual((done.returncode, done.stdout, done.stderr),
                                 (case["code"], case["out"], case["err"]))
                self.assertEqual(done.report.returncode, case["code"])
                self.assertEqual(done.report.reason, "root_exit")
                self.assertEqual((done.report.dropped, done.report.dropped_bytes), (0, 0))
                self.assertGreater(done.report.pid, 0)
                self.assert_gone(self)

    async def test_check_raises_run_failed_with_the_report(self) -> None:
        with self.assertRaises(solkari_owner.RunFailed) as caught:
            await solkari_owner.run(shell("echo no >&2; exit 4"), check=True, capture_output=True,
                                    **self.options())
        error = caught.exception
        self.assertIsInstance(error, subprocess.CalledProcessError)
        self.assertEqual((error.returncode, error.stderr, error.report.exit_code), (4, b"no\n", 4))
        done = await solkari_owner.run(shell("exit 0"), check=True, **self.options())
        self.assertEqual(done.returncode, 0)

    async def test_input_round_trip(self) -> None:
        data = os.urandom(3 << 20)
        done = await solkari_owner.run(["cat"], input=data, capture_output=True, **self.options())
        self.assertEqual(hashlib.sha256(done.stdout).hexdigest(), hashlib.sha256(data).hexdigest())
        # Without input the command reads an empty input, never the caller's.
        done = await solkari_owner.run(["wc", "-c"], capture_output=True, **self.options())
        self.assertEqual(done.stdout.strip(), b"0")

    async def test_input_the_command_does_not_read(self) -> None:
        done = await solkari_owner.run(shell("exit 5"), input=os.urandom(4 << 20),
                                       capture_output=True, **self.options())
        self.assertEqual(done.returncode, 5)

    async def test_stdin_writer_round_trip(self) -> None:
        async with solkari_owner.open_run(["cat"], **self.options()) as run:
            assert run.stdin is not None and run.stdout is not None
            seen = bytearray()
            for word in (b"one\n", b"two\n"):
                run.stdin.write(word)
                await run.stdin.drain()
                await self.read_until(run.stdout, word, seen)
            run.stdin.close()
            report = await run.wait()
            self.assertEqual(bytes(seen) + await run.stdout.read_all(), b"one\ntwo\n")
        self.assertEqual((report.returncode, report.reason), (0, "root_exit"))

    async def test_stderr_into_stdout_and_streams_left_out(self) -> None:
        script = "echo a; sleep 0.1; echo b >&2; sleep 0.1; echo c"
        async with solkari_owner.open_run(shell(script), stdin="devnull", stderr="stdout",
                                          **self.options()) as run:
            self.assertIsNone(run.stderr)
            assert run.stdout is not None
            self.assertEqual(await run.stdout.read_all(), b"a\nb\nc\n")
        async with solkari_owner.open_run(shell(script), stdout="devnull", stderr="pipe",
                                          **self.options()) as run:
            self.assertIsNone(run.stdout)
            assert run.stderr is not None
            self.assertEqual(await run.stderr.read_all(), b"b\n")
            await run.wait()

    async def test_send_signal_reaches_the_group(self) -> None:
        async with solkari_owner.open_run(shell("echo up; sleep 300"), **self.options()) as run:
            assert run.stdout is not None
            await self.read_until(run.stdout, b"up", bytearray())
            run.send_signal(signal.SIGUSR2)
            report = await run.wait()
        self.assertEqual(report.returncode, -signal.SIGUSR2)
        run.send_signal(signal.SIGUSR2)  # after the end: nothing to signal, no error


class StopSignalTest(AsyncCase):
    """The stop signal reaches a SIGTERM handler however the run is stopped."""

    def handler(self) -> List[str]:
        return ["/bin/sh", "-c", HANDLER, "sh", self.scope.path("got"), self.scope.path("armed")]

    def assert_handled(self, report: solkari_owner.Report) -> None:
        self.assertEqual((report.reason, report.returncode), ("terminate", 7))
        with open(self.scope.path("got")) as got:
            self.assertEqual(got.read(), "TERM\n")
        self.assert_gone(self)

    async def test_terminate(self) -> None:
        async with solkari_owner.open_run(self.handler(), **self.options()) as run:
            assert run.stdout is not None
            await self.read_until(run.stdout, b"armed\n", bytearray())
            report = await run.terminate()
            self.assertEqual(await run.stdout.read_all(), b"got-TERM\n")
        self.assert_handled(report)

    async def test_timeout(self) -> None:
        with self.assertRaises(TimeoutError) as caught:
            await solkari_owner.run(self.handler(), capture_output=True, timeout=2.0,
                                    **self.options())
        error = caught.exception
        assert isinstance(error, solkari_owner.RunTimeout)
        self.assertEqual(error.stdout, b"armed\ngot-TERM\n")
        self.assert_handled(error.report)

    async def test_cancellation(self) -> None:
        ways = ["cancel", "wait_for"]
        # Python 3.11 and later: a timeout scope, and a task group whose other task fails.
        ways += [way for way, name in (("timeout", "timeout"), ("task_group", "TaskGroup"))
                 if hasattr(asyncio, name)]
        for how in ways:
            with self.subTest(how=how):
                for name in ("got", "armed"):
                    if os.path.exists(self.scope.path(name)):
                        os.unlink(self.scope.path(name))
                call = solkari_owner.run(self.handler(), capture_output=True, **self.options())
                if how == "timeout":
                    task = asyncio.ensure_future(call)
                    await wait_for_file(self.scope.path("armed"))
                    with self.assertRaises(TimeoutError):
                        async with getattr(asyncio, "timeout")(0.05):
                            await task
                elif how == "task_group":
                    async def failing() -> None:
                        await wait_for_file(self.scope.path("armed"))
                        raise ZeroDivisionError

                    async def grouped() -> None:
                        async with getattr(asyncio, "TaskGroup")() as group:
                            group.create_task(call)
                            group.create_task(failing())
                    with self.assertRaises(BaseException) as caught:
                        await grouped()
                    self.assertIn("ZeroDivisionError", repr(caught.exception))
                else:
                    task = asyncio.ensure_future(call)
                    await wait_for_file(self.scope.path("armed"))
                    if how == "cancel":
                        task.cancel()
                        with self.assertRaises(asyncio.CancelledError):
                            await task
                    else:
                        with self.assertRaises(asyncio.TimeoutError):
                            await asyncio.wait_for(task, 0.05)
                with open(self.scope.path("got")) as got:
                    self.assertEqual(got.read(), "TERM\n")
                self.assert_gone(self)

    async def test_other_stop_signal(self) -> None:
        script = 'trap \'echo got-INT; exit 9\' INT; echo armed; while :; do sleep 0.05; done'
        async with solkari_owner.open_run(shell(script), stop_signal=signal.SIGINT,
                                          **self.options()) as run:
            assert run.stdout is not None
            await self.read_until(run.stdout, b"armed\n", bytearray())
            report = await run.terminate()
            self.assertEqual(await run.stdout.read_all(), b"got-INT\n")
        self.assertEqual(report.returncode, 9)


class NothingLeftTest(AsyncCase):
    """A setsid daemon and a double-forked child are gone when each call returns or raises."""

    def tree(self, rest: str) -> List[str]:
        return ["/bin/sh", "-c", DAEMONS + rest, "sh", self.scope.path("forked")]

    async def test_every_way_out(self) -> None:
        async def returned() -> None:
            done = await solkari_owner.run(self.tree("exit 0"), **self.options())
            self.assertEqual(done.returncode, 0)

        async def run_failed() -> None:
            with self.assertRaises(solkari_owner.RunFailed):
                await solkari_owner.run(self.tree("exit 3"), check=True, **self.options())

        async def timed_out() -> None:
            with self.assertRaises(solkari_owner.RunTimeout):
                await solkari_owner.run(self.tree(LINGER), timeout=0.5, **self.options())

        async def cancelled() -> None:
            task = asyncio.ensure_future(solkari_owner.run(self.tree(LINGER), **self.options()))
            await wait_for_file(self.scope.path("forked"))
            task.cancel()
            with self.assertRaises(asyncio.CancelledError):
                await task

        async def block_raised() -> None:
            with self.assertRaises(ZeroDivisionError):
                async with solkari_owner.open_run(self.tree(LINGER), **self.options()):
                    await wait_for_file(self.scope.path("forked"))
                    1 / 0

        async def block_left() -> None:
            async with solkari_owner.open_run(self.tree(LINGER), **self.options()) as run:
                await wait_for_file(self.scope.path("forked"))
            self.assertEqual(run.returncode, -signal.SIGTERM)

        async def waited() -> None:
            async with solkari_owner.open_run(self.tree("exit 0"), **self.options()) as run:
                report = await run.wait()
            self.assertEqual(report.reason, "root_exit")

        async def terminal() -> None:
            async with solkari_owner.open_terminal(self.tree(LINGER), **self.options()) as term:
                await wait_for_file(self.scope.path("forked"))
                await term.terminate()

        ways: Dict[str, Callable[[], Awaitable[None]]] = {
            "returned": returned, "run_failed": run_failed, "timed_out": timed_out,
            "cancelled": cancelled, "block_raised": block_raised, "block_left": block_left,
            "waited": waited, "terminal": terminal,
        }
        for name, way in ways.items():
            with self.subTest(way=name):
                if os.path.exists(self.scope.path("forked")):
                    os.unlink(self.scope.path("forked"))
                await way()
                self.assertTrue(os.path.exists(self.scope.path("forked")))
                self.assert_gone(self)


class RunSyncTest(SyncCase):
    def test_run_sync(self) -> None:
        options: Dict[str, Any] = {"binary": BINARY, "env": self.scope.env}
        done = solkari_owner.run_sync(
            ["/bin/sh", "-c", DAEMONS + "echo hi", "sh", os.path.join(self.scope.work, "forked")],
            capture_output=True, **options)
        self.assertEqual((done.returncode, done.stdout), (0, b"hi\n"))
        self.assert_gone(self)

    def test_run_sync_interrupted(self) -> None:
        """Ctrl-C in a script: the run is stopped in order before KeyboardInterrupt."""
        armed = os.path.join(self.scope.work, "armed")
        got = os.path.join(self.scope.work, "got")
        options: Dict[str, Any] = {"binary": BINARY, "env": self.scope.env}

        def interrupt_once_armed() -> None:
            while not os.path.exists(armed):
                threading.Event().wait(0.02)
            signal.pthread_kill(threading.main_thread().ident or 0, signal.SIGINT)

        # Ctrl-C as at a terminal, even where this suite was started with SIGINT ignored (a
        # background job of a shell).
        previous = signal.signal(signal.SIGINT, signal.default_int_handler)
        self.addCleanup(signal.signal, signal.SIGINT, previous)
        helper = threading.Thread(target=interrupt_once_armed)
        helper.start()
        try:
            with self.assertRaises(KeyboardInterrupt):
                solkari_owner.run_sync(["/bin/sh", "-c", HANDLER, "sh", got, armed],
                                       capture_output=True, **options)
        finally:
            helper.join()
        with open(got) as handled:
            self.assertEqual(handled.read(), "TERM\n")
        self.assert_gone(self)


def default_interrupt() -> None:
    """In the child: Ctrl-C as at a terminal, whatever this suite inherited."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


class AsyncioRunShutdownTest(SyncCase):
    """A program of its own under asyncio.run: Ctrl-C, or a main that returns while a run is
    still going (asyncio.run then cancels every task left). Either way the run is stopped in
    order and its tree is gone before asyncio.run returns."""

    MAINS = {
        "interrupted": ("async def main() -> None:\n"
                        "    await solkari_owner.run(sys.argv[1:], binary=BINARY)\n"),
        "left_running": ("async def main() -> None:\n"
                         "    asyncio.ensure_future(solkari_owner.run(sys.argv[1:], binary=BINARY))\n"
                         "    while not os.path.exists(sys.argv[-1]):\n"
                         "        await asyncio.sleep(0.02)\n"),
    }

    def test_shutdowns(self) -> None:
        for name, main in self.MAINS.items():
            with self.subTest(way=name):
                armed = os.path.join(self.scope.work, f"armed-{name}")
                got = os.path.join(self.scope.work, f"got-{name}")
                program = ("import asyncio, os, sys, solkari_owner\n"
                           f"BINARY = {BINARY!r}\n{main}"
                           "asyncio.run(main())\n"
                           "print('after', open(sys.argv[-2]).read().strip() if os.path.exists(sys.argv[-2]) else 'nothing')\n")
                env = dict(self.scope.env, PYTHONPATH=os.pathsep.join(sys.path))
                child = subprocess.Popen([sys.executable, "-c", program, "/bin/sh", "-c", HANDLER,
                                          "sh", got, armed], env=env, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, preexec_fn=default_interrupt)
                try:
                    if name == "interrupted":
                        deadline = time.monotonic() + PATIENCE
                        while not os.path.exists(armed) and time.monotonic() < deadline:
                            time.sleep(0.02)
                        child.send_signal(signal.SIGINT)
                    out, err = child.communicate(timeout=PATIENCE)
                finally:
                    if child.poll() is None:
                        child.kill()
                        child.wait()
                if name == "interrupted":
                    self.assertIn(b"KeyboardInterrupt", err)
                else:
                    self.assertTrue(out.endswith(b"after TERM\n"), out + err)
                with open(got) as handled:
                    self.assertEqual(handled.read(), "TERM\n")
                self.assert_gone(self)
