"""Event lines from the supervisor, read into plain dictionaries."""

from __future__ import annotations

import binascii
import json
from typing import Any, Dict, Optional, Tuple

from ._errors import ProtocolError

# The members each known event must carry, with their kinds. Other members are kept as they
# are; unknown events pass through, so that a newer supervisor's additions do no harm.
_SHAPES: Dict[str, Dict[str, str]] = {
    "started": {"pid": "pid"},
    "ready": {},
    "output": {"stream": "stream", "data": "base64"},
    "stopping": {"reason": "string"},
    "root_exit": {"code": "int"},
    "failed": {"stage": "string", "scope": "string"},
    "log_dropped": {"frames": "count", "bytes": "count"},
    "reaped": {"reason": "string"},
}

# The supervisor writes every member in a fixed order and escapes nothing, so the output line,
# nearly every line of a busy run, is recognised by its frame before any JSON is parsed.
_OUTPUT_FRAMES: Tuple[Tuple[bytes, str], ...] = (
    (b'{"version":1,"event":"output","stream":"stdout","data":"', "stdout"),
    (b'{"version":1,"event":"output","stream":"stderr","data":"', "stderr"),
)
_OUTPUT_END = b'"}\n'


def _decode(text: Any, line: bytes) -> bytes:
    """Strict base64: the lenient decoder is the fast one on every Python version, and any
    character it skipped shows as a length that does not match the text's."""
    if isinstance(text, str):
        text = text.encode("ascii", "replace")
    if not isinstance(text, bytes) or len(text) % 4:
        raise ProtocolError('member "data" is not valid base64', line=line)
    try:
        data = binascii.a2b_base64(text)
    except binascii.Error:
        raise ProtocolError('member "data" is not valid base64', line=line) from None
    padding = text.count(b"=", len(text) - 2)
    if len(data) != len(text) // 4 * 3 - padding:
        raise ProtocolError('member "data" is not valid base64', line=line)
    return data


def output_fast(line: bytes) -> Optional[Tuple[str, bytes]]:
    """(stream, bytes) of an output line in the supervisor's own framing, else None."""
    if not line.endswith(_OUTPUT_END):
        return None
    for prefix, stream in _OUTPUT_FRAMES:
        if line.startswith(prefix):
            return stream, _decode(line[len(prefix):-len(_OUTPUT_END)], line)
    return None


def _member(kind: str, value: Any, name: str, line: bytes) -> Any:
    is_int = isinstance(value, int) and not isinstance(value, bool)
    ok = {
        "pid": is_int and value > 0,
        "int": is_int,
        "count": is_int and value >= 0,
        "string": isinstance(value, str),
        "stream": value in ("stdout", "stderr"),
        "base64": True,
    }[kind]
    if not ok:
        raise ProtocolError(f'member "{name}" is not a valid {kind}', line=line)
    return _decode(value, line) if kind == "base64" else value


def parse_event(line: bytes) -> Dict[str, Any]:
    """One event line (with or without its newline) to a dictionary with at least "event"."""
    try:
        value = json.loads(line)
    except (ValueError, UnicodeDecodeError):
        raise ProtocolError("event line is not JSON", line=line) from None
    if not isinstance(value, dict):
        raise ProtocolError("event line is not a JSON object", line=line)
    if value.get("version") != 1 or isinstance(value.get("version"), bool):
        raise ProtocolError(f"unsupported protocol version {value.get('version')!r}", line=line)
    name = value.get("event")
    if not isinstance(name, str) or not name:
        raise ProtocolError("event line without an event name", line=line)
    for member, kind in _SHAPES.get(name, {}).items():
        if member not in value:
            raise ProtocolError(f'"{name}" line without "{member}"', line=line)
        value[member] = _member(kind, value[member], member, line)
    return value
