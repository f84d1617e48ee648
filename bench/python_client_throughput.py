#!/usr/bin/env python3
"""Throughput of `cat` of a file through the Python client's run.stdout, side by side with
asyncio.create_subprocess_exec reading the same command's pipe, in the same invocation.

    python3 bench/python_client_throughput.py --binary build-bench/solkari-owner [--mib 256]
"""

from __future__ import annotations

import argparse
import asyncio
import os
import statistics
import sys
import tempfile
import time
from typing import Any, Callable, Coroutine, Dict, List

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "clients", "python", "src"))

import solkari_owner  # noqa: E402


async def plain(path: str, binary: str) -> int:
    process = await asyncio.create_subprocess_exec("cat", path, stdout=asyncio.subprocess.PIPE)
    assert process.stdout is not None
    total = 0
    while True:
        chunk = await process.stdout.read(1 << 16)
        if not chunk:
            break
        total += len(chunk)
    await process.wait()
    return total


async def events_unread(path: str, binary: str) -> int:
    """The supervisor alone: its event lines read and counted, not decoded (the ceiling that
    the client's own work, mostly base64 decoding, comes on top of)."""
    process = await asyncio.create_subprocess_exec(
        binary, "--startup-ms", "10000", "--grace-ms", "3000", "--confirm-ms", "5000", "--lossless",
        "--", "/bin/cat", path, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)
    assert process.stdin is not None and process.stdout is not None
    process.stdin.write(b"ready\n")
    while await process.stdout.read(1 << 16):
        pass
    await process.wait()
    return os.path.getsize(path)


async def supervised(path: str, binary: str) -> int:
    total = 0
    async with solkari_owner.open_run(["cat", path], stdin="devnull", binary=binary) as run:
        assert run.stdout is not None
        async for chunk in run.stdout:
            total += len(chunk)
        report = await run.wait()
    assert report.dropped == 0 and report.returncode == 0
    return total


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--mib", type=int, default=256)
    parser.add_argument("--rounds", type=int, default=3)
    options = parser.parse_args()
    size = options.mib << 20
    ways: Dict[str, Callable[[str, str], Coroutine[Any, Any, int]]] = {
        "asyncio.create_subprocess_exec": plain, "solkari_owner.open_run": supervised,
        "supervisor, lines not decoded": events_unread}
    rates: Dict[str, List[float]] = {name: [] for name in ways}
    with tempfile.TemporaryDirectory(prefix="solkari-py-bench-") as directory:
        path = os.path.join(directory, "data")
        with open(path, "wb") as out:
            for _ in range(size // (8 << 20)):
                out.write(os.urandom(8 << 20))
        for _ in range(options.rounds):
            for name, way in ways.items():
                began = time.perf_counter()
                moved = asyncio.run(way(path, options.binary))
                seconds = time.perf_counter() - began
                assert moved == size, (name, moved)
                rates[name].append(size / seconds / (1 << 20))
    for name, values in rates.items():
        print(f"{name:32} {statistics.median(values):8.1f} MiB/s (median of {len(values)}; "
              f"{', '.join(f'{v:.0f}' for v in values)})")
    ratio = statistics.median(rates["solkari_owner.open_run"]) / statistics.median(
        rates["asyncio.create_subprocess_exec"])
    print(f"cat of {options.mib} MiB: supervised / plain = {ratio:.2f}")


if __name__ == "__main__":
    main()
