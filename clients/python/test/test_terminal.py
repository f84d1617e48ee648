"""A command on a pseudo-terminal: its size, a resize, and Ctrl-C through the line
discipline."""

from __future__ import annotations

import os

import solkari_owner
from helpers import AsyncCase, marked


def sleeping(marker: str) -> bool:
    for pid in marked(marker):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                if cmdline.read() == b"sleep\x00300\x00":
                    return True
        except OSError:
            pass
    return False


class TerminalTest(AsyncCase):
    async def test_size_resize_and_ctrl_c_in_an_interactive_shell(self) -> None:
        env = dict(self.scope.env, PS1="$ ", TERM="dumb", HISTFILE=os.devnull)
        options = dict(self.options(), env=env)
        async with solkari_owner.open_terminal(["bash", "--norc", "--noprofile", "-i"],
                                               cols=91, rows=27, **options) as term:
            seen = bytearray()
            term.write(b"stty size\n")
            await self.read_until(term.output, b"27 91\r\n", seen)
            term.resize(120, 40)
            term.write("stty size\n")
            await self.read_until(term.output, b"40 120\r\n", seen)
            term.write(b"sleep 300\n")
            await self.eventually(lambda: sleeping(self.scope.marker), "sleep 300 running")
            term.write(b"\x03")
            term.write(b"echo after-$((6*7))\n")
            await self.read_until(term.output, b"after-42\r\n", seen)
            self.assertFalse(sleeping(self.scope.marker))
            term.write(b"exit 4\n")
            report = await term.wait()
        self.assertEqual((report.reason, report.returncode), ("root_exit", 4))
        self.assert_gone(self)

    async def test_terminate_hangs_up_the_shell(self) -> None:
        async with solkari_owner.open_terminal(["bash", "--norc", "--noprofile", "-i"],
                                               **self.options()) as term:
            term.write(b"echo rea''dy\n")
            await self.read_until(term.output, b"ready", bytearray())
            report = await term.terminate()
        self.assertEqual(report.reason, "terminate")
        self.assert_gone(self)
