"""One supervisor process and the conversation with it, from spawn to its exit."""

from __future__ import annotations

import asyncio
import json
import base64
import os
import signal
import subprocess
from typing import Any, Awaitable, Callable, Dict, List, Mapping, Optional, Sequence, TypeVar

from ._errors import CleanupError, ProtocolError, StartError
from ._events import output_fast, parse_event
from ._report import Report, returncode_of
from ._resolve import Budgets

# Generous against the longest line the supervisor writes (an output line of 8192 bytes is
# 10983 bytes; a fatal line lists at most 64 residual members).
MAX_LINE = 1 << 20
_MAX_DIAGNOSTIC = 64 * 1024
# Once the supervisor was killed, how long its sentinel and its pipes get to go.
_AFTER_KILL_SECONDS = 10.0

Sink = Callable[[bytes], None]
T = TypeVar("T")


async def settle(awaitable: Awaitable[T]) -> tuple[Optional[T], bool]:
    """Awaits to the end whatever cancellations arrive meanwhile: (its result, whether this
    task was cancelled). The work goes on, shielded, until done; the caller re-raises."""
    future = asyncio.ensure_future(awaitable)
    cancelled = False
    while not future.done():
        try:
            await asyncio.shield(future)
        except asyncio.CancelledError:
            cancelled = True
        except BaseException:
            break
    return future.result(), cancelled


class Session:
    """Starts the supervisor, reads its event lines, answers ``started`` with ``ready``, sends
    the control lines, and settles ``done`` with the report (or the error that says what to do)
    once the supervisor has exited and its output has ended."""

    def __init__(self, budgets: Budgets) -> None:
        self.budgets = budgets
        self.pid: Optional[int] = None
        self.process: Optional[asyncio.subprocess.Process] = None
        self._sinks: Dict[str, Optional[Sink]] = {}
        self._holders: List[Callable[[], bool]] = []
        self._room = asyncio.Event()
        loop = asyncio.get_running_loop()
        self.started: asyncio.Future[bool] = loop.create_future()
        self.done: asyncio.Future[Report] = loop.create_future()
        # An app that never awaits the outcome must not be warned about it; awaiting still raises.
        self.done.add_done_callback(lambda f: f.cancelled() or f.exception())
        self._seen: Dict[str, Dict[str, Any]] = {}
        self._protocol_error: Optional[ProtocolError] = None
        self._diagnostic = b""
        self._sent_ready = False
        self._sent_terminate = False
        self._control_closed = False
        self.reaped_read = False
        self.waiting = False
        # Set once the outcome reached the app (wait() returned or raised it).
        self.delivered = False
        self._abandoned = False
        self._end_hooks: List[Callable[[], None]] = []

    # -- set-up ------------------------------------------------------------------------------

    def route(self, stream: str, sink: Optional[Sink]) -> None:
        self._sinks[stream] = sink

    def hold_while(self, full: Callable[[], bool]) -> None:
        self._holders.append(full)

    def on_end(self, hook: Callable[[], None]) -> None:
        self._end_hooks.append(hook)

    def room(self) -> None:
        self._room.set()

    async def spawn(self, binary: str, argv: Sequence[str], *, cwd: str,
                    env: Optional[Mapping[str, str]], pass_fds: Sequence[int]) -> None:
        try:
            self.process = await asyncio.create_subprocess_exec(
                binary, *argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                stderr=subprocess.PIPE, cwd=cwd, env=env, pass_fds=tuple(pass_fds), limit=MAX_LINE)
        except OSError as error:
            raise StartError(f"the supervisor {binary} could not be started: {error}",
                             path=binary) from error
        asyncio.ensure_future(self._run())

    # -- control -----------------------------------------------------------------------------

    def send(self, line: bytes) -> None:
        process = self.process
        if process is None or self._control_closed or process.stdin is None:
            return
        if process.stdin.is_closing() or process.returncode is not None:
            return
        process.stdin.write(line)

    async def drain(self) -> None:
        process = self.process
        if process is None or process.stdin is None or self._control_closed:
            return
        try:
            await process.stdin.drain()
        except (BrokenPipeError, ConnectionResetError):
            pass

    def terminate(self) -> None:
        """Asks for the orderly stop, once: the stop signal to the whole tree, then SIGKILL
        after the grace, then the proof that it is empty."""
        if not self._sent_terminate:
            self._sent_terminate = True
            self.send(b"terminate\n")

    def close_control(self) -> None:
        process = self.process
        if not self._control_closed and process is not None and process.stdin is not None:
            self._control_closed = True
            process.stdin.close()

    def signal_group(self, sig: int) -> None:
        """Signals the root's process group, which cannot be reused before ``reaped`` is
        read: the supervisor keeps the root unreaped until then."""
        if self.pid is None or self.reaped_read or self.done.done():
            return
        try:
            os.killpg(self.pid, sig)
        except ProcessLookupError:
            pass

    def kill_supervisor(self) -> None:
        process = self.process
        if process is not None and process.returncode is None:
            try:
                process.kill()
            except ProcessLookupError:
                pass

    async def end(self) -> bool:
        """Stops the run and waits, whatever cancellations arrive, until the supervisor is
        gone; bounded by its own budgets, after which it is killed (its sentinel then kills
        what is left of the root's group). True when this task was cancelled meanwhile."""
        self.terminate()
        return await self.wait_end()

    async def wait_end(self) -> bool:
        loop = asyncio.get_running_loop()
        deadline = loop.time() + self.budgets.longest_end_seconds() + 5.0
        killed = False
        cancelled = False
        while not self.done.done():
            remaining = deadline - loop.time()
            if remaining <= 0:
                if killed:
                    break
                killed = True
                self.kill_supervisor()
                deadline = loop.time() + _AFTER_KILL_SECONDS
                continue
            try:
                await asyncio.wait_for(asyncio.shield(self.done), remaining)
            except asyncio.CancelledError:
                cancelled = True
            except (asyncio.TimeoutError, Exception):
                pass
        return cancelled

    # -- reading -----------------------------------------------------------------------------

    def _held(self) -> bool:
        return not self._abandoned and any(full() for full in self._holders)

    def _abandon_reading(self) -> None:
        """This task was cancelled: the app's event loop is shutting down (``asyncio.run``
        cancels every task left). The run is stopped, its output dropped, and the reading goes
        on until the supervisor has ended, so that the loop's shutdown waits for the tree to be
        gone; past the supervisor's own budgets it is killed."""
        if self._abandoned:
            return
        self._abandoned = True
        self._sinks.clear()
        self.close_control()
        self.room()
        loop = asyncio.get_running_loop()
        loop.call_later(self.budgets.longest_end_seconds() + 5.0, self.kill_supervisor)

    async def _steadily(self, step: Callable[[], Awaitable[T]]) -> T:
        while True:
            try:
                return await step()
            except asyncio.CancelledError:
                self._abandon_reading()

    async def _run(self) -> None:
        process = self.process
        assert process is not None and process.stdout is not None and process.stderr is not None
        diagnostic = asyncio.ensure_future(self._collect_diagnostic(process.stderr))
        try:
            await self._read_events(process.stdout)
            await self._steadily(process.wait)
            await self._steadily(lambda: asyncio.shield(diagnostic))
        except Exception as error:
            # Nothing reads the supervisor any more: ending its input is its orderly stop.
            self.close_control()
            if not self.done.done():
                self.done.set_exception(error)
        finally:
            if not self.started.done():
                self.started.set_result(False)
            for hook in self._end_hooks:
                try:
                    hook()
                except Exception:  # one stream's trouble must not keep the outcome from the app
                    pass
        self.close_control()
        if not self.done.done():
            try:
                self.done.set_result(self._outcome())
            except (CleanupError, ProtocolError, StartError) as error:
                self.done.set_exception(error)
        if self._abandoned:
            raise asyncio.CancelledError()

    async def _read_events(self, stdout: asyncio.StreamReader) -> None:
        while True:
            while self._held():
                self._room.clear()
                if self._held():
                    await self._steadily(self._room.wait)
            try:
                line = await self._steadily(lambda: stdout.readuntil(b"\n"))
            except asyncio.IncompleteReadError as error:
                if error.partial:
                    self._misread(ProtocolError("event stream ended inside a line", line=error.partial))
                return
            except asyncio.LimitOverrunError as error:
                self._misread(ProtocolError(f"event line longer than {MAX_LINE} bytes"))
                consumed = error.consumed
                await self._steadily(lambda: stdout.readexactly(consumed))
                continue
            self._line(line)

    async def _collect_diagnostic(self, stderr: asyncio.StreamReader) -> None:
        """The supervisor's standard error: at most one line, written before it exits."""
        while True:
            chunk = await self._steadily(lambda: stderr.read(65536))
            if not chunk:
                return
            if len(self._diagnostic) < _MAX_DIAGNOSTIC:
                self._diagnostic += chunk[:_MAX_DIAGNOSTIC - len(self._diagnostic)]

    def _misread(self, error: ProtocolError) -> None:
        if self._protocol_error is None:
            self._protocol_error = error
            # Past a line it cannot read the client trusts nothing more the supervisor says,
            # but ending its input still stops the run in order; its exit is waited for.
            self.close_control()

    def _line(self, line: bytes) -> None:
        try:
            fast = output_fast(line) if self._protocol_error is None else None
        except ProtocolError as error:
            self._misread(error)
            return
        if fast is not None:
            sink = self._sinks.get(fast[0])
            if sink is not None:
                sink(fast[1])
            return
        try:
            event = parse_event(line)
        except ProtocolError as error:
            self._misread(error)
            return
        name = event["event"]
        if self._protocol_error is not None:
            if name == "reaped":
                self._seen[name] = event
            return
        if name == "output":
            sink = self._sinks.get(event["stream"])
            if sink is not None:
                sink(event["data"])
            return
        if name in ("stopping", "started") and name in self._seen:
            return
        self._seen[name] = event
        if name == "started":
            self.pid = event["pid"]
            if not self._sent_ready:
                self._sent_ready = True
                self.send(b"ready\n")
            if not self.started.done():
                self.started.set_result(True)
        elif name == "reaped":
            self.reaped_read = True

    # -- the outcome -------------------------------------------------------------------------

    def _supervisor_message(self) -> Optional[str]:
        text = self._diagnostic.decode("utf-8", "replace")
        lines = [line for line in text.split("\n") if line.startswith("owner error: ")]
        return lines[-1][len("owner error: "):] if lines else None

    def _report(self) -> Report:
        reaped = self._seen["reaped"]
        started = self._seen.get("started")
        root_exit = self._seen.get("root_exit")
        code = root_exit["code"] if root_exit is not None else None

        def count(name: str) -> int:
            value = reaped.get(name, 0)
            return value if isinstance(value, int) else 0

        return Report(
            pid=started["pid"] if started is not None else 0,
            reason=reaped["reason"],
            exit_code=code,
            returncode=returncode_of(code),
            dropped=count("dropped"),
            dropped_bytes=count("dropped_bytes"),
            queued=count("queued"),
            failed=self._seen.get("failed"),
            supervisor_status=self._exit_status(),
        )

    def _exit_status(self) -> Optional[int]:
        return self.process.returncode if self.process is not None else None

    def _outcome(self) -> Report:
        message = self._supervisor_message()
        if self._protocol_error is not None:
            error = self._protocol_error
            error.report = self._report() if "reaped" in self._seen else None
            raise error
        if "reaped" in self._seen:
            report = self._report()
            failed = report.failed
            if failed is not None and failed.get("stage") == "control_protocol":
                error = ProtocolError("the supervisor refused a control line from this client")
                error.report = report
                raise error
            return report
        failed = self._seen.get("failed")
        status = self._exit_status()
        if "started" not in self._seen and (
                (failed is not None and failed.get("scope") == "none")
                or (failed is None and status == 1 and message is not None)):
            raise StartError(f"the supervisor did not start the command: {message or 'no diagnostic'}",
                             supervisor_message=message)
        pid = self.pid
        if failed is not None:
            what = f"the supervisor failed (stage {failed.get('stage')}) without proving the tree gone"
        elif status is not None and status < 0:
            what = f"the supervisor ended without a report (killed by {_signal_name(-status)})"
        else:
            what = f"the supervisor ended without a report (exit status {status})"
        where = f"; processes of group {pid} may still be alive" if pid is not None else ""
        raise CleanupError(f"{what}{': ' + message if message else ''}{where}",
                           pid=pid, failed=failed, supervisor_message=message, exit_status=status)


def _signal_name(number: int) -> str:
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


def json_line(value: Mapping[str, Any]) -> bytes:
    return json.dumps(value, separators=(",", ":")).encode() + b"\n"


def write_lines(data: bytes, chunk: int) -> List[bytes]:
    """The terminal's ``write`` control lines carrying ``data``, each at most ``chunk`` bytes."""
    return [json_line({"version": 1, "event": "write", "fd": 0,
                       "data": base64.b64encode(data[i:i + chunk]).decode("ascii")})
            for i in range(0, len(data), chunk)]
