#!/usr/bin/env python3
"""Git credential helper for Quillon.

git runs it as `<python> git-credential-quillon.py get|store|erase`. For `get`
on https://github.com (any letter case, port 443 written or not) it answers with the GitHub token stored in
~/.quillon/config.json, read afresh on every call so a new token works for the
very next git command. Everything else is ignored. It never fails loudly: a
helper error would only break the user's git command.
"""
import json
import os
import stat
import sys


def _read_request(stream):
    attrs = {}
    for line in stream:
        line = line.rstrip("\r\n")
        if not line:
            break
        key, sep, value = line.partition("=")
        if sep:
            attrs[key] = value
    return attrs


# The most of the configuration read (the server's CONFIG_READ_BYTES_LIMIT;
# this script runs on its own, so it names the figure): a file past it, or
# one that is not a regular file (a link to /dev/zero, a FIFO), gives no token
# instead of being read whole on every git command.
CONFIG_READ_BYTES_LIMIT = 8 << 20


def _stored_token():
    path = os.path.join(os.path.expanduser("~"), ".quillon", "config.json")
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
        try:
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                return ""
            data = os.read(fd, CONFIG_READ_BYTES_LIMIT + 1)
        finally:
            os.close(fd)
        if len(data) > CONFIG_READ_BYTES_LIMIT:
            return ""
        config = json.loads(data.decode("utf-8"))
    except (OSError, ValueError):
        return ""
    token = config.get("github_token") if isinstance(config, dict) else None
    # git would end a line at a line break, and send only what comes before
    # a NUL: such a token (the configuration route refuses them; a
    # hand-edited file may hold one) is offered to nobody.
    if not isinstance(token, str) or any(c in token for c in "\n\r\0"):
        return ""
    return token.strip()


def _is_github(protocol, host):
    """True for https on github.com as git may name it: any letter case, with
    no port or https's own (443, leading zeros too, as libcurl reads a port).
    These are the hosts whose URLs the server's start-up sweep strips tokens
    from, so a stripped URL authenticates here."""
    if protocol.lower() != "https":
        return False
    name, sep, port = host.lower().rpartition(":")
    if not sep:
        return host.lower() == "github.com"
    return name == "github.com" and port.isascii() and port.isdigit() and int(port) == 443


def main(argv):
    if len(argv) < 2 or argv[1] != "get":
        return 0  # store/erase: the token lives in the Quillon configuration only
    attrs = _read_request(sys.stdin)
    if not _is_github(attrs.get("protocol", ""), attrs.get("host", "")):
        return 0
    token = _stored_token()
    if token:
        sys.stdout.write(f"username=x-access-token\npassword={token}\n")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except Exception:  # noqa: BLE001
        sys.exit(0)
