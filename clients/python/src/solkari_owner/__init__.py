"""Run commands from asyncio under the solkari-owner supervisor: a run never returns, raises
or is cancelled before everything the command started is gone."""

from ._api import CompletedRun, Run, Supervised, Terminal, open_run, open_terminal, run, run_sync
from ._errors import (CleanupError, ProtocolError, RunFailed, RunTimeout, SolkariError, StartError,
                      SupervisorNotFound)
from ._report import Report
from ._streams import InputWriter, OutputStream

__all__ = [
    "CleanupError",
    "CompletedRun",
    "InputWriter",
    "OutputStream",
    "ProtocolError",
    "Report",
    "Run",
    "RunFailed",
    "RunTimeout",
    "SolkariError",
    "StartError",
    "Supervised",
    "SupervisorNotFound",
    "Terminal",
    "open_run",
    "open_terminal",
    "run",
    "run_sync",
]
