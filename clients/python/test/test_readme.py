"""The README's examples run as written and leave nothing behind."""

from __future__ import annotations

import os
import re
import subprocess
import sys

from helpers import BINARY, PATIENCE, SyncCase

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "README.md")


def examples() -> list[str]:
    with open(README) as readme:
        return re.findall(r"```python\n(.*?)```", readme.read(), re.S)


class ReadmeTest(SyncCase):
    def test_examples_run_as_written(self) -> None:
        found = examples()
        self.assertGreaterEqual(len(found), 5)
        src = os.path.join(os.path.dirname(README), "src")
        env = dict(self.scope.env, SOLKARI_OWNER_BINARY=BINARY, PYTHONPATH=src)
        for number, code in enumerate(found, 1):
            with self.subTest(example=number):
                done = subprocess.run([sys.executable, "-c", code], env=env, cwd=self.scope.work,
                                      capture_output=True, timeout=PATIENCE * 2)
                self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
                self.assertNotIn(b"False", done.stdout.replace(b"alive: False", b""))
                self.assert_gone(self)
