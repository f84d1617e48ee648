"""Finding the supervisor and the command, and checking options, before anything starts."""

from __future__ import annotations

import errno
import math
import os
import signal
import stat
from typing import List, Mapping, NamedTuple, Optional, Sequence, Union

from ._errors import StartError, SupervisorNotFound

Arg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
SignalName = Union[str, signal.Signals]

BINARY_VARIABLE = "SOLKARI_OWNER_BINARY"
_BINARY_NAME = "solkari-owner"
_DEFAULT_PATH = "/usr/local/bin:/usr/bin:/bin"
_LARGEST_MS = 2147483647
STOP_SIGNALS = ("SIGTERM", "SIGINT", "SIGHUP", "SIGQUIT", "SIGUSR1", "SIGUSR2")


class Budgets(NamedTuple):
    startup_ms: int
    grace_ms: int
    confirm_ms: int

    def longest_end_seconds(self) -> float:
        """How long the supervisor may take, by its own budgets, to end a run it was asked to
        stop: the start-up, the grace, the proof after the kill, and the last output."""
        return (self.startup_ms + self.grace_ms + 2 * self.confirm_ms) / 1000.0


def millis(name: str, seconds: float) -> int:
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)):
        raise TypeError(f"{name} must be a number of seconds, not {type(seconds).__name__}")
    if not math.isfinite(seconds) or seconds <= 0:
        raise ValueError(f"{name} must be a positive number of seconds, not {seconds!r}")
    ms = max(1, math.ceil(seconds * 1000))
    if ms > _LARGEST_MS:
        raise ValueError(f"{name} must be at most {_LARGEST_MS / 1000} seconds")
    return ms


def budgets(startup: float, grace: float, confirm: float) -> Budgets:
    return Budgets(millis("startup", startup), millis("grace", grace), millis("confirm", confirm))


def stop_signal_name(value: SignalName) -> str:
    name = value.name if isinstance(value, signal.Signals) else value
    if name not in STOP_SIGNALS:
        raise ValueError(f"stop_signal must be one of {', '.join(STOP_SIGNALS)}, not {value!r}")
    return name


def terminal_size(name: str, value: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if not 1 <= value <= 65535:
        raise ValueError(f"{name} must be from 1 to 65535, not {value}")
    return value


def command_words(args: Sequence[Arg]) -> List[str]:
    """The command and its arguments as strings, refusing what exec could not take."""
    if isinstance(args, (str, bytes)) or isinstance(args, os.PathLike):
        raise TypeError("args must be a sequence of arguments (a list), not a single string")
    words = [os.fsdecode(word) for word in args]
    if not words:
        raise ValueError("args must name a command")
    if any("\0" in word for word in words):
        raise ValueError("arguments must not contain null bytes")
    return words


def _problem(path: str) -> Optional[int]:
    try:
        info = os.stat(path)
    except OSError as error:
        return errno.ENOENT if error.errno in (errno.ENOENT, errno.ENOTDIR) else error.errno
    if not stat.S_ISREG(info.st_mode) or not os.access(path, os.X_OK):
        return errno.EACCES
    return None


def _candidates(name: str, base: str, env: Mapping[str, str]) -> List[str]:
    if "/" in name:
        return [os.path.join(base, name)]
    search = env.get("PATH", _DEFAULT_PATH)
    return [os.path.join(base, directory or ".", name) for directory in search.split(":")]


def find_executable(name: str, base: str, env: Mapping[str, str]) -> tuple[Optional[str], Optional[str]]:
    """(the absolute path of an executable regular file, None), or (None, the path found but
    not executable) or (None, None): a name with a slash is taken relative to ``base``, any
    other name is searched on PATH the way execvp searches it."""
    denied: Optional[str] = None
    for candidate in _candidates(name, base, env):
        problem = _problem(candidate)
        if problem is None:
            return os.path.abspath(candidate), None
        if problem != errno.ENOENT and denied is None:
            denied = os.path.abspath(candidate)
    return None, denied


def working_directory(cwd: Optional[Arg]) -> str:
    if cwd is None:
        return os.getcwd()
    path = os.path.abspath(os.fsdecode(cwd))
    if not os.path.isdir(path):
        raise StartError(f"working directory {path} does not exist", path=path)
    return path


def resolve_command(name: str, base: str, env: Mapping[str, str]) -> str:
    found, denied = find_executable(name, base, env)
    if found is not None:
        return found
    if denied is not None:
        raise StartError(f"command {denied} is not an executable regular file; nothing was started",
                         path=denied)
    where = os.path.abspath(os.path.join(base, name)) if "/" in name else name
    how = "does not exist" if "/" in name else "was not found on PATH"
    raise StartError(f"command {where} {how}; nothing was started", path=where)


def resolve_binary(binary: Optional[Arg], base: str) -> str:
    """The supervisor: ``binary=``, then SOLKARI_OWNER_BINARY, then solkari-owner on PATH
    (the client's own environment: the command's ``env`` does not choose the supervisor)."""
    if binary is not None:
        name, source = os.fsdecode(binary), "binary="
    elif os.environ.get(BINARY_VARIABLE):
        name, source = os.environ[BINARY_VARIABLE], BINARY_VARIABLE
    else:
        name, source = _BINARY_NAME, "PATH"
    found, denied = find_executable(name, base, os.environ)
    if found is not None:
        return found
    what = f"{denied} (from {source}) is not executable" if denied else f"{name} (from {source}) was not found"
    raise SupervisorNotFound(
        f"the supervisor solkari-owner is needed: {what}; pass binary= or set {BINARY_VARIABLE} "
        "to the path of solkari-owner, or put it on PATH",
        path=denied or name)
