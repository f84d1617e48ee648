"""The ways a run can end other than with a report, each saying what to do next."""

from __future__ import annotations

import subprocess
from typing import TYPE_CHECKING, Any, Mapping, Optional

if TYPE_CHECKING:
    from ._report import Report


class SolkariError(Exception):
    """Base of the errors this client raises about a run (besides ``RunFailed``)."""


class StartError(SolkariError):
    """Nothing was started: fix the command, the binary, ``cwd`` or the environment.

    There is nothing to clean up. ``path`` names the file at fault when there is one;
    ``supervisor_message`` holds the supervisor's own ``owner error:`` text when it refused.
    """

    def __init__(self, message: str, *, path: Optional[str] = None,
                 supervisor_message: Optional[str] = None) -> None:
        super().__init__(message)
        self.path = path
        self.supervisor_message = supervisor_message


class SupervisorNotFound(StartError):
    """The ``solkari-owner`` executable was not found: pass ``binary=`` or set
    ``SOLKARI_OWNER_BINARY``, or put it on ``PATH``."""


class CleanupError(SolkariError):
    """The supervisor could not prove the command's tree gone.

    It reported a fatal failure (``failed`` holds that line with its residual lists,
    ``supervisor_message`` its ``owner error:`` text) or it ended without any report
    (``failed`` is None). Processes of the process group ``pid`` may still be alive: log this,
    and kill them yourself if you can.
    """

    def __init__(self, message: str, *, pid: Optional[int], failed: Optional[Mapping[str, Any]],
                 supervisor_message: Optional[str], exit_status: Optional[int]) -> None:
        super().__init__(message)
        self.pid = pid
        self.failed = failed
        self.supervisor_message = supervisor_message
        self.exit_status = exit_status


class ProtocolError(SolkariError):
    """The supervisor and this client did not understand each other: a line could not be read,
    or the supervisor refused a control line. The client then stopped the run in order and
    waited for the supervisor to exit; ``report`` holds its final report when one could still be
    read. Report this as a bug."""

    def __init__(self, message: str, *, line: Optional[bytes] = None) -> None:
        super().__init__(message)
        self.line = line if line is None or len(line) <= 200 else line[:200] + b"..."
        self.report: Optional[Report] = None


class RunFailed(subprocess.CalledProcessError):
    """``check=True`` and the command ended with a non-zero status (``returncode``, negative
    for a signal death). The tree is gone; ``report`` is the supervisor's final report."""

    def __init__(self, returncode: int, cmd: Any, output: Optional[bytes], stderr: Optional[bytes],
                 report: Report) -> None:
        super().__init__(returncode, cmd, output, stderr)
        self.report = report


class RunTimeout(SolkariError, TimeoutError):
    """The ``timeout`` passed: the run was stopped in order and its tree is gone.

    ``stdout``/``stderr`` hold what was captured up to the end, ``report`` the final report."""

    def __init__(self, cmd: Any, timeout: float, stdout: Optional[bytes], stderr: Optional[bytes],
                 report: Report) -> None:
        super().__init__(f"command {cmd!r} timed out after {timeout} seconds; its tree is gone")
        self.cmd = cmd
        self.timeout = timeout
        self.stdout = stdout
        self.stderr = stderr
        self.report = report
