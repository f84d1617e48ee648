"""The public API: supervised runs, terminals, and the one-call ``run``."""

from __future__ import annotations

import asyncio
import fcntl
import os
import signal
import subprocess
import sys
import threading
from types import TracebackType
from typing import (IO, Any, Awaitable, Callable, Coroutine, Dict, Generic, List, Mapping,
                    Optional, Sequence, Tuple, Type, TypeVar, Union)

from ._errors import ProtocolError, RunFailed, RunTimeout
from ._report import Report
from ._resolve import (Arg, SignalName, budgets, command_words, millis, resolve_binary,
                       resolve_command, stop_signal_name, terminal_size, working_directory)
from ._session import Session, Sink, settle, write_lines
from ._streams import DEFAULT_LIMIT, InputWriter, OutputStream

# What a stdin= may be: a pipe for ``run.stdin``, /dev/null, or a descriptor (or an object
# with ``fileno()``) handed to the command as it is.
StdinSpec = Union[str, int, IO[Any]]
# stdout=/stderr=: "pipe" (read it from the run), "devnull", None (this process's own stream),
# and for stderr also "stdout" (into the same stream as stdout, in the order it was read).
OutputSpec = Optional[str]

_TERMINAL_WRITE_CHUNK = 8192
S = TypeVar("S", bound="Supervised")
T = TypeVar("T")


def _above_stdio(fd: int) -> int:
    """A close-on-exec duplicate at 3 or above: the supervisor takes ``--stdin-fd`` from 3 on."""
    return fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 3)


def _forward(name: str) -> Sink:
    def sink(data: bytes) -> None:
        stream = getattr(sys, name)
        buffer = getattr(stream, "buffer", None)
        if buffer is not None:
            buffer.write(data)
        else:
            stream.write(data.decode("utf-8", "replace"))
        stream.flush()
    return sink


class Supervised:
    """What runs and terminals share: the root's pid, signals to its group, the orderly stop
    and the wait for the end."""

    def __init__(self, session: Session, args: List[str]) -> None:
        self._session = session
        self.args = args
        self._streams: List[OutputStream] = []

    def _stream(self, limit: int) -> OutputStream:
        session = self._session
        stream = OutputStream(limit, session.room, lambda: session.waiting)
        session.hold_while(lambda: stream.full)
        session.on_end(stream.end)
        self._streams.append(stream)
        return stream

    @property
    def pid(self) -> int:
        """The root's process id, also its process group id."""
        assert self._session.pid is not None
        return self._session.pid

    @property
    def supervisor_pid(self) -> int:
        assert self._session.process is not None
        return self._session.process.pid

    @property
    def report(self) -> Optional[Report]:
        """The final report once the run has ended well, else None."""
        done = self._session.done
        if done.done() and not done.cancelled() and done.exception() is None:
            return done.result()
        return None

    @property
    def returncode(self) -> Optional[int]:
        report = self.report
        return report.returncode if report is not None else None

    def send_signal(self, sig: int) -> None:
        """Sends ``sig`` to the command's process group (not to processes that left it; the
        orderly stop reaches those too). Does nothing once the run has ended."""
        self._session.signal_group(sig)

    def kill(self) -> None:
        """SIGKILL to the command's process group; the run then ends as the root dies."""
        self.send_signal(signal.SIGKILL)

    async def terminate(self) -> Report:
        """The orderly stop: the stop signal to every process of the tree, SIGKILL to what is
        left after the grace, and the proof that nothing is left. Returns the report."""
        self._session.terminate()
        return await self.wait()

    async def wait(self) -> Report:
        """Waits for the end of the run and returns the report, or raises what says what to
        do. Read the output streams meanwhile (another task), or they hold the command once
        they are full; a stream nobody has read yet is kept in memory while ``wait`` runs.
        Cancelled, it stops the run and waits for the tree to be gone before re-raising."""
        session = self._session
        session.waiting = True
        session.room()
        try:
            report = await asyncio.shield(session.done)
        except asyncio.CancelledError:
            if not session.done.done():
                await self._abandon()
            raise
        except BaseException:
            session.delivered = True
            raise
        session.delivered = True
        return report

    async def _abandon(self) -> bool:
        """Nobody will read this run any more: drop its output, stop it, wait for the end."""
        for stream in self._streams:
            stream.discard()
        return await self._session.end()


class Run(Supervised):
    """A command running under the supervisor; see ``open_run``."""

    def __init__(self, session: Session, args: List[str], stdin: Optional[InputWriter],
                 stdout: Optional[OutputStream], stderr: Optional[OutputStream]) -> None:
        super().__init__(session, args)
        self.stdin = stdin
        self.stdout = stdout
        self.stderr = stderr


class Terminal(Supervised):
    """A command running on its own pseudo-terminal under the supervisor; see
    ``open_terminal``."""

    def __init__(self, session: Session, args: List[str], limit: int) -> None:
        super().__init__(session, args)
        self.output = self._stream(limit)

    def write(self, data: Union[bytes, str]) -> None:
        """Types ``data`` into the terminal (a str as UTF-8). A byte 0x03 is Ctrl-C."""
        if isinstance(data, str):
            data = data.encode("utf-8")
        for line in write_lines(data, _TERMINAL_WRITE_CHUNK):
            self._session.send(line)

    async def drain(self) -> None:
        """Waits while the supervisor's control pipe is full."""
        await self._session.drain()

    def resize(self, cols: int, rows: int) -> None:
        """Sets the terminal's size; the command gets SIGWINCH."""
        cols = terminal_size("cols", cols)
        rows = terminal_size("rows", rows)
        self._session.send(b'{"version":1,"event":"resize","cols":%d,"rows":%d}\n' % (cols, rows))


class _Context(Generic[S]):
    """Starts on entry; on leaving, a run still going is stopped and waited for (its unread
    output dropped); an end that went wrong is raised unless another exception is on its way."""

    def __init__(self, start: Callable[[], Awaitable[S]]) -> None:
        self._start = start
        self._entered: Optional[S] = None

    async def __aenter__(self) -> S:
        self._entered = await self._start()
        return self._entered

    async def __aexit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException],
                        tb: Optional[TracebackType]) -> None:
        entered = self._entered
        assert entered is not None
        done = entered._session.done
        cancelled = False
        if not done.done():
            cancelled = await entered._abandon()
        if cancelled and not isinstance(exc, asyncio.CancelledError):
            # A cancellation that came during the end is the task's to receive.
            raise asyncio.CancelledError()
        if exc is None and done.done() and not done.cancelled() and not entered._session.delivered:
            error = done.exception()
            if error is not None:
                raise error


async def _launch(session: Session, words: List[str], *, binary: Optional[Arg], cwd: Optional[Arg],
                  env: Optional[Mapping[str, str]], stop_signal: str, mode: List[str],
                  pass_fds: Sequence[int]) -> None:
    base = working_directory(cwd)
    supervisor = resolve_binary(binary, base)
    command = resolve_command(words[0], base, env if env is not None else os.environ)
    b = session.budgets
    argv = ["--startup-ms", str(b.startup_ms), "--grace-ms", str(b.grace_ms),
            "--confirm-ms", str(b.confirm_ms), "--lossless", "--stop-signal", stop_signal,
            *mode, "--", command, *words[1:]]
    await session.spawn(supervisor, argv, cwd=base, env=env, pass_fds=pass_fds)


async def _start(session: Session, launch: Awaitable[Any]) -> None:
    """Launches and waits for ``started``. A cancellation meanwhile lets the launch finish (a
    supervisor spawned must not be lost), stops the run, waits for its end, then re-raises."""
    try:
        result: Tuple[Any, bool] = await settle(launch)
    except BaseException:
        if session.process is not None:  # the supervisor runs, but the set-up after it failed
            await session.end()
        raise
    cancelled = result[1]
    if not cancelled:
        try:
            await asyncio.shield(session.started)
        except asyncio.CancelledError:
            cancelled = True
    if cancelled:
        await session.end()
        raise asyncio.CancelledError()
    if not session.started.result():
        await session.done  # raises what went wrong
        raise ProtocolError("the supervisor ended its report without a started line")


def open_run(args: Sequence[Arg], *, stdin: StdinSpec = "pipe", stdout: OutputSpec = "pipe",
             stderr: OutputSpec = "pipe", cwd: Optional[Arg] = None,
             env: Optional[Mapping[str, str]] = None, stop_signal: SignalName = "SIGTERM",
             grace: float = 3.0, binary: Optional[Arg] = None, limit: int = DEFAULT_LIMIT,
             startup: float = 10.0, confirm: float = 5.0) -> _Context[Run]:
    """``async with open_run([...]) as run:`` starts the command under the supervisor.

    ``run.stdin`` is a writer when ``stdin="pipe"``; ``run.stdout``/``run.stderr`` are async
    iterators of bytes when "pipe" (at most ``limit`` unread bytes each; then the command is
    held). Leaving the block stops a run still going and waits until its tree is gone.
    """
    words = command_words(args)
    plan = budgets(startup, grace, confirm)
    signal_name = stop_signal_name(stop_signal)
    _check_limit(limit)
    if stdout not in ("pipe", "devnull", None):
        raise ValueError(f'stdout must be "pipe", "devnull" or None, not {stdout!r}')
    if stderr not in ("pipe", "devnull", "stdout", None):
        raise ValueError(f'stderr must be "pipe", "devnull", "stdout" or None, not {stderr!r}')
    if not (stdin in ("pipe", "devnull") or isinstance(stdin, int) or hasattr(stdin, "fileno")):
        raise ValueError(f'stdin must be "pipe", "devnull", a descriptor or a file, not {stdin!r}')

    async def start() -> Run:
        session = Session(plan)
        run = Run(session, words, None, None, None)
        sinks: Dict[str, Optional[Sink]] = {}
        for name, choice in (("stdout", stdout), ("stderr", stderr)):
            if choice == "pipe":
                stream = run._stream(limit)
                sinks[name] = stream.feed
                if name == "stdout":
                    run.stdout = stream
                else:
                    run.stderr = stream
            elif choice is None:
                sinks[name] = _forward(name)
            elif choice == "stdout":
                sinks[name] = sinks["stdout"]
            else:
                sinks[name] = None
        for name, sink in sinks.items():
            session.route(name, sink)
        writers: List[InputWriter] = []

        async def launch() -> None:
            fd = _stdin_descriptor(stdin)
            write_end: Optional[int] = None
            try:
                if stdin == "pipe":
                    read_end, write_end = os.pipe()
                    fd = _above_stdio(read_end)
                    os.close(read_end)
                await _launch(session, words, binary=binary, cwd=cwd, env=env,
                              stop_signal=signal_name, mode=["--stdin-fd", str(fd)],
                              pass_fds=[fd])
                if write_end is not None:
                    writer = await InputWriter.connect(write_end)
                    write_end = None
                    writers.append(writer)
                    session.on_end(writer.abort)
            finally:
                if fd >= 0:
                    os.close(fd)
                if write_end is not None:
                    os.close(write_end)

        await _start(session, launch())
        run.stdin = writers[0] if writers else None
        return run

    return _Context(start)


def _stdin_descriptor(stdin: StdinSpec) -> int:
    """A private descriptor for the command's input (-1 for a pipe, made later)."""
    if stdin == "pipe":
        return -1
    if stdin == "devnull":
        null = os.open(os.devnull, os.O_RDONLY | os.O_CLOEXEC)
        try:
            return _above_stdio(null)
        finally:
            os.close(null)
    fd = stdin if isinstance(stdin, int) else stdin.fileno()  # type: ignore[union-attr]
    return _above_stdio(fd)


def _check_limit(limit: int) -> None:
    if isinstance(limit, bool) or not isinstance(limit, int) or limit < 1:
        raise ValueError(f"limit must be a positive number of bytes, not {limit!r}")


def open_terminal(args: Sequence[Arg], *, cols: int = 80, rows: int = 24, cwd: Optional[Arg] = None,
                  env: Optional[Mapping[str, str]] = None, stop_signal: SignalName = "SIGHUP",
                  grace: float = 3.0, binary: Optional[Arg] = None, limit: int = DEFAULT_LIMIT,
                  startup: float = 10.0, confirm: float = 5.0) -> _Context[Terminal]:
    """``async with open_terminal([...]) as term:`` runs the command on a new pseudo-terminal
    of ``cols`` x ``rows``: ``term.write``, ``term.resize``, ``term.output``, ``term.wait()``."""
    words = command_words(args)
    plan = budgets(startup, grace, confirm)
    signal_name = stop_signal_name(stop_signal)
    size = [str(terminal_size("cols", cols)), str(terminal_size("rows", rows))]
    _check_limit(limit)

    async def start() -> Terminal:
        session = Session(plan)
        terminal = Terminal(session, words, limit)
        session.route("stdout", terminal.output.feed)
        session.route("stderr", terminal.output.feed)
        await _start(session, _launch(session, words, binary=binary, cwd=cwd, env=env,
                                      stop_signal=signal_name,
                                      mode=["--pty", "--cols", size[0], "--rows", size[1]],
                                      pass_fds=[]))
        return terminal

    return _Context(start)


class CompletedRun(subprocess.CompletedProcess):  # type: ignore[type-arg]
    """What ``run`` returns: ``args``, ``returncode`` (negative for a death by signal),
    ``stdout``/``stderr`` (bytes when captured, else None) and ``report``."""

    def __init__(self, args: List[str], returncode: int, stdout: Optional[bytes],
                 stderr: Optional[bytes], report: Report) -> None:
        super().__init__(args, returncode, stdout, stderr)
        self.report = report

    def check_returncode(self) -> None:
        if self.returncode:
            raise RunFailed(self.returncode, self.args, self.stdout, self.stderr, self.report)


async def _feed(writer: Optional[InputWriter], data: Optional[bytes]) -> None:
    if writer is None or data is None:
        return
    try:
        if data:
            writer.write(data)
            await writer.drain()
        writer.close()
    except (BrokenPipeError, ConnectionResetError):
        pass


async def _read(stream: Optional[OutputStream]) -> Optional[bytes]:
    return await stream.read_all() if stream is not None else None


async def _complete(run: Run, data: Optional[bytes]) -> Tuple[Report, Optional[bytes], Optional[bytes]]:
    _, out, err = await asyncio.gather(_feed(run.stdin, data), _read(run.stdout), _read(run.stderr))
    report = await asyncio.shield(run._session.done)
    return report, out, err


async def run(args: Sequence[Arg], *, input: Optional[bytes] = None, capture_output: bool = False,
              check: bool = False, timeout: Optional[float] = None, cwd: Optional[Arg] = None,
              env: Optional[Mapping[str, str]] = None, stop_signal: SignalName = "SIGTERM",
              grace: float = 3.0, binary: Optional[Arg] = None, startup: float = 10.0,
              confirm: float = 5.0) -> CompletedRun:
    """Runs the command to its end and returns once everything it started is gone.

    ``input`` is written to its standard input (else it reads /dev/null); ``capture_output``
    keeps stdout and stderr (else they go to this process's own). ``timeout`` (seconds) stops
    the run in order and raises ``RunTimeout`` (a ``TimeoutError``) once the tree is gone;
    ``check`` raises ``RunFailed`` for a non-zero status. Cancelled, it stops the run, waits for
    the tree to be gone, and re-raises.
    """
    if timeout is not None:
        millis("timeout", timeout)
    if input is not None and not isinstance(input, (bytes, bytearray, memoryview)):
        raise TypeError(f"input must be bytes, not {type(input).__name__}")
    output: OutputSpec = "pipe" if capture_output else None
    data = bytes(input) if input is not None else None
    async with open_run(args, stdin="pipe" if data is not None else "devnull", stdout=output,
                        stderr=output, cwd=cwd, env=env, stop_signal=stop_signal, grace=grace,
                        binary=binary, startup=startup, confirm=confirm) as started:
        job = asyncio.ensure_future(_complete(started, data))
        job.add_done_callback(lambda f: f.cancelled() or f.exception())
        try:
            done, _ = await asyncio.wait({job}, timeout=timeout)
            if not done:
                started._session.terminate()
                if await started._session.wait_end():
                    raise asyncio.CancelledError()
            report, out, err = await job
        except BaseException:
            job.cancel()
            raise
    if report.returncode is None:
        raise ProtocolError("the supervisor reported no root_exit before reaped")
    if not done:
        assert timeout is not None
        raise RunTimeout(started.args, timeout, out, err, report)
    completed = CompletedRun(started.args, report.returncode, out, err, report)
    if check:
        completed.check_returncode()
    return completed


def run_sync(args: Sequence[Arg], *, input: Optional[bytes] = None, capture_output: bool = False,
             check: bool = False, timeout: Optional[float] = None, cwd: Optional[Arg] = None,
             env: Optional[Mapping[str, str]] = None, stop_signal: SignalName = "SIGTERM",
             grace: float = 3.0, binary: Optional[Arg] = None, startup: float = 10.0,
             confirm: float = 5.0) -> CompletedRun:
    """``run`` for scripts: blocks until the run has ended, in an event loop of its own
    (Ctrl-C stops the run in order, then raises KeyboardInterrupt)."""
    return _run_to_end(run(args, input=input, capture_output=capture_output, check=check,
                           timeout=timeout, cwd=cwd, env=env, stop_signal=stop_signal, grace=grace,
                           binary=binary, startup=startup, confirm=confirm))


def _run_to_end(main: Coroutine[Any, Any, T]) -> T:
    """Like ``asyncio.run``, on every Python version with its Ctrl-C handling of 3.11: SIGINT
    cancels the main task (whose cancellation stops the run in order) and is raised as
    KeyboardInterrupt once that task has ended, instead of breaking in wherever it lands."""
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    try:
        task = loop.create_task(main)
        interrupted: List[bool] = []

        def interrupt() -> None:
            interrupted.append(True)
            task.cancel()

        catch = (threading.current_thread() is threading.main_thread()
                 and signal.getsignal(signal.SIGINT) is signal.default_int_handler)
        if catch:
            loop.add_signal_handler(signal.SIGINT, interrupt)
        try:
            return loop.run_until_complete(task)
        except asyncio.CancelledError:
            if interrupted:
                raise KeyboardInterrupt() from None
            raise
        finally:
            if catch:
                loop.remove_signal_handler(signal.SIGINT)
    finally:
        try:
            left = asyncio.all_tasks(loop)
            for task_left in left:
                task_left.cancel()
            if left:
                loop.run_until_complete(asyncio.gather(*left, return_exceptions=True))
            loop.run_until_complete(loop.shutdown_asyncgens())
        finally:
            asyncio.set_event_loop(None)
            loop.close()
