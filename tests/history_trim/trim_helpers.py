"""Shared helpers of the history_trim suites."""
import datetime
import json
import os
import subprocess
import sys

from tests.support import HOST_DIR


def reference_parse(ts):
    """What the host runtime's own reader makes of a conversation stamp."""
    try:
        return datetime.datetime.fromisoformat(ts.replace("Z", "+00:00"))
    except (ValueError, TypeError, AttributeError):
        return None


def shape(dt):
    """A datetime as comparable facts: wall clock, offset, and whether its
    zone is the runtime's own UTC object."""
    if dt is None:
        return None
    return (dt.replace(tzinfo=None), dt.utcoffset(), dt.tzinfo is datetime.timezone.utc)


def run_in_zone(tz, code, load=True):
    """Runs `code` (which prints one JSON value) in a fresh interpreter
    whose system time zone is `tz`, with the module loaded as `h` unless
    `load` is false; returns the decoded value."""
    env = dict(os.environ, TZ=tz)
    prelude = f"import sys, json; sys.path.insert(0, {str(HOST_DIR)!r})\n"
    if load:
        prelude += "from routes import history_trim as h\n"
    out = subprocess.run([sys.executable, "-c", prelude + code], env=env, capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def msg(role, content=None, ts=None, **extra):
    m = {"role": role}
    if content is not None:
        m["content"] = content
    if ts is not None:
        m["timestamp"] = ts
    m.update(extra)
    return m
