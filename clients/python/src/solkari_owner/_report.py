"""The supervisor's final word on a run."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Mapping, Optional

# The highest signal number Linux has; a root_exit code of 128 + N up to this is a death by
# signal N.
_LAST_SIGNAL = 64


def returncode_of(code: Optional[int]) -> Optional[int]:
    """A root_exit code as ``subprocess`` spells it: negative for a death by signal."""
    if code is None:
        return None
    if 128 < code <= 128 + _LAST_SIGNAL:
        return -(code - 128)
    return code


@dataclass(frozen=True)
class Report:
    """What the supervisor reported once the whole tree was proven gone.

    ``reason`` is why the run stopped (``root_exit``, ``terminate``, ``signal``, ...),
    ``exit_code`` the root's code as the supervisor printed it (128 + N for signal N),
    ``returncode`` the same as ``subprocess`` gives it, ``dropped``/``dropped_bytes`` the output
    the supervisor dropped (always 0: this client runs it lossless), ``queued`` its queue depth at
    the end, ``failed`` the ``failed`` line of a run that failed but was torn down, and
    ``supervisor_status`` the supervisor's own exit status.
    """

    pid: int
    reason: str
    exit_code: Optional[int]
    returncode: Optional[int]
    dropped: int
    dropped_bytes: int
    queued: int
    failed: Optional[Mapping[str, Any]]
    supervisor_status: Optional[int]
