"""Shared services of the Quillon host: configuration, workspace, platform
facts, the background process registry and the in-memory server log.

Route modules bind these names when they load, so every name here must exist
at import time and the shared containers must never be rebound.
"""
import array
import bisect
import codecs
import datetime
import errno
import functools
import io
import itertools
import json
import operator
import os
import platform
import re
import shlex
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import uuid

from flask import jsonify

SERVER_DIR = os.path.dirname(os.path.abspath(__file__))
CONFIG_DIR = os.path.join(os.path.expanduser("~"), ".quillon")

IS_WINDOWS = sys.platform.startswith("win")
IS_MACOS = sys.platform == "darwin"
IS_TERMUX = bool(os.environ.get("TERMUX_VERSION")) or "com.termux" in os.environ.get("PREFIX", "")

if IS_TERMUX:
    PLATFORM_NAME = "Termux"
elif IS_WINDOWS:
    PLATFORM_NAME = "Windows"
elif IS_MACOS:
    PLATFORM_NAME = "macOS"
else:
    PLATFORM_NAME = platform.system() or "Linux"
PLATFORM_DETAIL = f"{platform.system()} {platform.release()} {platform.machine()}".strip()

DEFAULT_PORT = 12345


def _port_number(value):
    """The port an environment text names, or None when it names none."""
    try:
        port = int(str(value).strip())
    except (TypeError, ValueError):
        return None
    return port if 0 < port < 65536 else None


def _env_port(value):
    """Port from an environment text; anything unusable falls back to the default."""
    port = _port_number(value)
    return DEFAULT_PORT if port is None else port


# What is wrong with the settings of the environment, one message each: the
# server refuses to start on any of them (status 2, like a bad option),
# while a caller that imports this module gets the defaults below in their
# place. Unset or empty means the default.
SETTING_PROBLEMS = []

_port_text = os.environ.get("QUILLON_PORT") or ""
PORT = _env_port(_port_text or DEFAULT_PORT)
if _port_text.strip() and _port_number(_port_text) is None:
    SETTING_PROBLEMS.append(f"QUILLON_PORT must be a port number from 1 to 65535, not {_port_text!r}")
# The host runs code and git for the user, so it only listens locally unless told otherwise.
HOST = os.environ.get("QUILLON_HOST") or "127.0.0.1"


def listen_family(host):
    """The address family the server's listener takes for `host` (werkzeug's
    rule: a name with a colon is an IPv6 address; any other, IPv4), so a
    check of the address reads it as the listener will."""
    return socket.AF_INET6 if ":" in host else socket.AF_INET


def _host_problem(host):
    """Why the server could not listen on `host`, or None: a name that
    resolves to no address, or an address not of this machine (tried with a
    bind on a port of the system's choosing)."""
    try:
        family, kind, proto, _, address = socket.getaddrinfo(
            host, 0, listen_family(host), socket.SOCK_STREAM, 0, socket.AI_PASSIVE)[0]
    except (OSError, UnicodeError, ValueError) as e:
        return f"QUILLON_HOST must be an address of this machine to listen on, not {host!r}: {e}"
    try:
        with socket.socket(family, kind, proto) as probe:
            probe.bind(address)
    except OSError as e:
        return (f"QUILLON_HOST must be an address of this machine to listen on, not {host!r}: "
                f"{e.strerror or e}")
    return None


if os.environ.get("QUILLON_HOST"):
    _problem = _host_problem(HOST)
    if _problem:
        SETTING_PROBLEMS.append(_problem)
        HOST = "127.0.0.1"

_DEFAULT_WORKSPACE = os.path.join(os.path.expanduser("~"), "quillon-workspace")
WORKSPACE = os.environ.get("QUILLON_WORKSPACE") or _DEFAULT_WORKSPACE
if not os.path.isabs(WORKSPACE):
    # Relative to wherever the server happened to start: never what was meant.
    SETTING_PROBLEMS.append(f"QUILLON_WORKSPACE must be an absolute path, not {WORKSPACE!r}")
    WORKSPACE = _DEFAULT_WORKSPACE
elif os.path.realpath(WORKSPACE) == "/":
    # Every path of the machine would lie inside such a workspace: the
    # server never serves from the root folder, also not through a link.
    SETTING_PROBLEMS.append(f"QUILLON_WORKSPACE {WORKSPACE} is the root folder: the server never serves "
                            "from there")
    WORKSPACE = _DEFAULT_WORKSPACE
elif os.path.lexists(WORKSPACE) and not os.path.isdir(WORKSPACE):
    # A file (or a link to one, or a dangling link) where the folder should
    # be: every route would fail on it.
    SETTING_PROBLEMS.append(f"QUILLON_WORKSPACE {WORKSPACE} exists and is not a folder")
    WORKSPACE = _DEFAULT_WORKSPACE
try:
    if not SETTING_PROBLEMS:  # a server refused for its settings makes nothing
        os.makedirs(WORKSPACE, exist_ok=True)
except OSError:
    pass  # reported later by whatever needs the folder; importing must not fail

shlex_quote = shlex.quote

# The most bytes a request body may hold: the application's
# MAX_CONTENT_LENGTH, which every route module's request check applies
# (413 with a JSON error) unless the route states a larger limit of its own.
REQUEST_BODY_LIMIT = 4 << 20
# How long reading a request may take: a connection silent for
# REQUEST_IDLE_SECONDS while its request is read (or its answer written)
# is closed, and a body within REQUEST_BODY_LIMIT must have come whole
# within REQUEST_BODY_SECONDS (408 otherwise), so a client that announces
# more than it sends holds no thread for long.
REQUEST_IDLE_SECONDS = 30.0
REQUEST_BODY_SECONDS = 60.0
# The request line and headers must have come whole within
# REQUEST_HEAD_SECONDS of the wait for them (408 otherwise; a connection
# that sent nothing of a next request is closed), so a head trickled a
# byte at a time holds no thread for long either.
REQUEST_HEAD_SECONDS = 30.0
# The most connections served at once (each holds a thread); one past it is
# answered 503 with a JSON error and closed, and the server serves on.
CONNECTION_LIMIT = 128

# Memory given back after load: the server's threads (a request's, each
# program's output readers) allocate in at most MALLOC_ARENAS malloc arenas
# instead of up to eight per core, and every MEMORY_TRIM_SECONDS in which
# requests were answered the C library is asked to return its free memory
# (malloc_trim), so the server shrinks back near idle once a burst is over.
MALLOC_ARENAS = 2
MEMORY_TRIM_SECONDS = 10.0


def _make_config_dir_private():
    """CONFIG_DIR holds the GitHub token, the server log and the messaging
    identity: it is made 0700, and one of ours that others can read (made
    by an older version, or by a tool with a wide umask) is narrowed to
    0700, its server.log to 0600. Links are left alone."""
    try:
        os.makedirs(CONFIG_DIR, mode=0o700, exist_ok=True)
        for path, private in ((CONFIG_DIR, 0o700), (os.path.join(CONFIG_DIR, "server.log"), 0o600)):
            try:
                st = os.lstat(path)
            except FileNotFoundError:
                continue
            ours = st.st_uid == os.geteuid() and (stat.S_ISDIR(st.st_mode) or stat.S_ISREG(st.st_mode))
            if ours and stat.S_IMODE(st.st_mode) & 0o077:
                os.chmod(path, stat.S_IMODE(st.st_mode) & private)
    except OSError:
        pass  # importing must not fail; the writes report their own errors


if not SETTING_PROBLEMS:
    _make_config_dir_private()

# ---------------------------------------------------------------- server log

_LOG_MAX = 1000
_log_buffer = []
_log_lock = threading.Lock()
# Entries ever appended (the buffer is trimmed at the front, so its length
# stops growing), changed under _log_lock; and a condition notified after
# every log_write, so log followers wake at once instead of polling.
_log_appended = 0
log_changed = threading.Condition()


# The server log's byte budget. server.log is kept within it: a write that
# would take it past the budget first moves it to server.log.1 (replacing
# the one before, when that is a file of ours) and starts a new one, so the
# newest lines are kept, about twice the budget in all. The log tail reads
# at most the newest budget of bytes and the live stream never falls
# further behind. A restarted server's standard output and error are the
# log: they write through the same writer (start_server_log).
SERVER_LOG_BYTES_LIMIT = 1 << 20

# Held around each append to the file and each rotation in this process;
# other processes on the log (a restarted server and the one it replaces)
# take turns on the rotation through a lock on the file itself.
_log_file_lock = threading.Lock()
_LOG_OPEN_FLAGS = (os.O_WRONLY | os.O_APPEND | os.O_CLOEXEC | os.O_NONBLOCK | os.O_NOFOLLOW
                   | os.O_NOCTTY)


def _server_log_path():
    return os.path.join(CONFIG_DIR, "server.log")


def _own_regular_file(st):
    return stat.S_ISREG(st.st_mode) and st.st_uid == os.geteuid()


def _open_server_log(flags=0):
    """A descriptor on server.log for appending and its stat, or (None,
    None): never through a link, never blocking (a FIFO without a reader is
    ENXIO), and only a regular file of ours (a FIFO, device or folder there
    is left alone and not written)."""
    try:
        fd = os.open(_server_log_path(), _LOG_OPEN_FLAGS | flags, 0o600)
    except OSError:
        return None, None
    try:
        st = os.fstat(fd)
        if _own_regular_file(st):
            return fd, st
    except OSError:
        pass
    os.close(fd)
    return None, None


def _rotate_server_log(fd, st):
    """Moves the full log `fd` (stat `st`) to server.log.1 and opens a new
    server.log; returns the descriptor to write to (the new one, or `fd`
    when another process rotated first), or None when it cannot rotate (a
    server.log.1 that is not a file of ours is never replaced). Our standard
    output and error that were the old log become the new one."""
    import fcntl
    path = _server_log_path()
    previous = path + ".1"
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
    except OSError:
        return None
    try:
        now = os.lstat(path)
        if (now.st_dev, now.st_ino) != (st.st_dev, st.st_ino):
            new_fd, _ = _open_server_log(os.O_CREAT)  # rotated by the other process meanwhile
            return new_fd
        try:
            if not _own_regular_file(os.lstat(previous)):
                return None
        except FileNotFoundError:
            pass
        os.replace(path, previous)
        new_fd, _ = _open_server_log(os.O_CREAT | os.O_EXCL)
        if new_fd is None:
            return None
        for std in (1, 2):
            try:
                out = os.fstat(std)
            except OSError:
                continue
            if (out.st_dev, out.st_ino) == (st.st_dev, st.st_ino):
                os.dup2(new_fd, std)
        return new_fd
    except OSError:
        return None
    finally:
        try:
            fcntl.flock(fd, fcntl.LOCK_UN)
        except OSError:
            pass


def append_server_log(data):
    """Appends `data` (bytes) to server.log within SERVER_LOG_BYTES_LIMIT;
    more than the budget at once keeps its newest part, from a line start.
    True when it was written. Never blocks and never raises."""
    limit = max(_setting(SERVER_LOG_BYTES_LIMIT, 1 << 20), 1)
    if len(data) > limit:
        data = data[-limit:]
        cut = data.find(b"\n")
        if 0 <= cut < len(data) - 1:
            data = data[cut + 1:]
    with _log_file_lock:
        try:
            os.makedirs(CONFIG_DIR, mode=0o700, exist_ok=True)
        except OSError:
            return False
        # 0600: the log names projects, commands and addresses of the user.
        fd, st = _open_server_log(os.O_CREAT)
        if fd is None:
            return False
        try:
            if st.st_size + len(data) > limit and st.st_size > 0:
                new_fd = _rotate_server_log(fd, st)
                if new_fd is None:
                    return False
                if new_fd != fd:
                    os.close(fd)
                    fd = new_fd
            view = memoryview(data)
            while view:
                written = os.write(fd, view)
                if written <= 0:
                    return False
                view = view[written:]
            return True
        except OSError:
            return False
        finally:
            os.close(fd)


def log_write(text):
    """Record one line in the in-memory log and append it to server.log."""
    global _log_appended
    text = str(text)
    stamp = datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S")
    with _log_lock:
        _log_buffer.append({"time": stamp, "text": text})
        _log_appended += 1
        excess = len(_log_buffer) - _LOG_MAX
        if excess > 0:
            del _log_buffer[:excess]  # trim in place: readers hold this very list
    append_server_log(f"[{stamp}] {text}\n".encode("utf-8", "backslashreplace"))
    with log_changed:
        log_changed.notify_all()


class _ServerLogStream(io.TextIOBase):
    """sys.stdout or sys.stderr of a server whose output is server.log (a
    restarted one): each write goes through append_server_log, so what the
    server prints (the access line of every request above all) keeps the
    log's budget. Line-buffered, as the stream it replaces: print's text
    and its line end are one append, never split by a rotation."""

    def __init__(self, stream):
        super().__init__()
        self._stream = stream
        self._pending = ""  # the unfinished line
        self._pending_lock = threading.Lock()

    @property
    def encoding(self):
        return "utf-8"

    def writable(self):
        return True

    def fileno(self):
        return self._stream.fileno()

    def isatty(self):
        return False

    def write(self, text):
        with self._pending_lock:
            lines, newline, self._pending = (self._pending + str(text)).rpartition("\n")
        if newline:
            append_server_log((lines + "\n").encode("utf-8", "backslashreplace"))
        return len(text)

    def flush(self):
        with self._pending_lock:
            rest, self._pending = self._pending, ""
        if rest:
            append_server_log(rest.encode("utf-8", "backslashreplace"))


def start_server_log():
    """At start-up: a log already past its budget (an older version kept
    none) is rotated, and when our standard output and error are the log,
    they write through its writer from here on."""
    limit = max(_setting(SERVER_LOG_BYTES_LIMIT, 1 << 20), 1)
    with _log_file_lock:
        fd, st = _open_server_log()
        if fd is not None:
            try:
                if st.st_size > limit:
                    new_fd = _rotate_server_log(fd, st)
                    if new_fd is not None and new_fd != fd:
                        os.close(new_fd)
            finally:
                os.close(fd)
    for name in ("stdout", "stderr"):
        stream = getattr(sys, name)
        if stream is not None and not isinstance(stream, _ServerLogStream) and _is_server_log(stream):
            stream.flush()
            setattr(sys, name, _ServerLogStream(stream))


def _is_server_log(stream):
    """True when `stream` writes to server.log itself."""
    try:
        out = os.fstat(stream.fileno())
        log = os.stat(_server_log_path())
    except (OSError, AttributeError, ValueError, io.UnsupportedOperation):
        return False
    return (out.st_dev, out.st_ino) == (log.st_dev, log.st_ino)


def stdout_is_server_log():
    """True when standard output is server.log itself, as for a server that
    the restart route started: a line printed there is already logged."""
    return _is_server_log(sys.stdout)


def handle_error(view):
    """Route decorator: an exception escaping the handler becomes a JSON 500 reply."""
    @functools.wraps(view)
    def wrapper(*args, **kwargs):
        try:
            return view(*args, **kwargs)
        except Exception as e:  # noqa: BLE001 - every handler failure gets an answer
            log_write(f"[ERROR] {view.__name__}: {type(e).__name__}: {e}".replace("\n", " "))
            return jsonify({"error": str(e)}), 500
    return wrapper

# ------------------------------------------------------------- configuration

class SavesLock:
    """A lock around the read-modify-write of one of the server's own files
    that holds across processes: re-entrant within this process (a
    threading.RLock), and while held here, an exclusive flock on the lock
    file beside the file ("<file>.lock", never removed, so every process
    locks the same one). Two servers on one home folder each save in turn
    and neither writes over the other's change. `path_of` gives the guarded
    file's path when the lock is taken (CONFIG_DIR may be moved by then).
    A lock file that cannot be made or is no regular file of its own (a
    link, a folder or a FIFO put there) fails the acquire with OSError, as
    the save itself would fail: nothing is written unguarded."""

    def __init__(self, path_of):
        self._path_of = path_of
        self._lock = threading.RLock()
        self._depth = 0
        self._fd = None

    def _lock_file(self, blocking):
        """The locked descriptor, or None when another process holds the
        lock and `blocking` is false."""
        import fcntl
        path = self._path_of() + ".lock"
        os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
        # Never through a link; non-blocking, so a FIFO there is no wait.
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK, 0o600)
        try:
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                raise OSError(errno.EINVAL, "not a regular file: nothing is saved", path)
            fcntl.flock(fd, fcntl.LOCK_EX | (0 if blocking else fcntl.LOCK_NB))
            return fd
        except BlockingIOError:
            os.close(fd)
            return None
        except BaseException:
            os.close(fd)
            raise

    def acquire(self, blocking=True, timeout=-1):
        if not self._lock.acquire(blocking, timeout):
            return False
        if self._depth == 0:
            try:
                fd = self._lock_file(blocking and timeout < 0)
            except BaseException:
                self._lock.release()
                raise
            if fd is None:
                self._lock.release()
                return False
            self._fd = fd
        self._depth += 1
        return True

    def release(self):
        self._depth -= 1
        if self._depth == 0 and self._fd is not None:
            fd, self._fd = self._fd, None
            os.close(fd)  # lets the flock go
        self._lock.release()

    def __enter__(self):
        self.acquire()
        return self

    def __exit__(self, *exc):
        self.release()


# Held around every save; modules that merge keys into the configuration
# hold it across their load_config() + save_config() so a concurrent writer
# (a sign-in storing its token, a second server on the same home folder) is
# not lost. Re-entrant for that reason.
_config_lock = SavesLock(lambda: _config_path())


# The configuration's budget. The whole file: CONFIG_BYTES_LIMIT bytes as
# stored (a save past it raises ValueError; the configuration route answers
# 400 first). One member, its name and value as compact JSON text:
# CONFIG_MEMBER_BYTES_LIMIT. A file already past the limit (written by
# hand, or by an older version that stored any member whole) is read once,
# without the members over the member limit or past the file's, and one
# line says so; the next save stores what was kept.
CONFIG_BYTES_LIMIT = 64 << 10
CONFIG_MEMBER_BYTES_LIMIT = 8 << 10
# The most lists and objects one member's value may have open at once (the
# file holds it one level down, 512 in all, as every JSON reader here
# takes): a deeper one raises ValueError naming the member, not stored.
CONFIG_MEMBER_DEPTH_LIMIT = 511
# The most of the file that is ever read: an older version's oversized file
# (a member posted whole, up to a request body) is read within it, once; a
# file past it (a huge or sparse file, a link to /dev/zero) is refused
# without being read further, so it cannot grow the server.
CONFIG_READ_BYTES_LIMIT = 8 << 20

# The last reading of the file: (key, members or the error it raised). The
# key is what a change of the file changes (path, device, inode, size,
# modification and change times), so the file is read and parsed once per
# change, not once per call: the git routes read the configuration for
# every git child.
_config_cache = None
_config_cache_lock = threading.Lock()
# A file changed this recently may change again within the same tick of
# the file system's clock, unseen by its times: it is read afresh until it
# is older than this (the "racily clean" entries of git's index).
_CONFIG_RACY_NS = 50_000_000
# The key of the last oversized file reported, so the line comes once.
_config_oversize_told = None


def _config_path():
    return os.path.join(CONFIG_DIR, "config.json")


def report(message):
    """One line in the server log and on standard output (unless that is
    the server log already, as for a restarted server)."""
    log_write(message)
    if stdout_is_server_log():
        return  # a restarted server: log_write has put the line there already
    # One write per line: the bridge's start thread reports while the main
    # thread announces readiness, and print's separate newline write would
    # let the two lines run into one. A server started with its output
    # closed (None) or gone (a closed pipe) serves on: the log has the line.
    try:
        sys.stdout.write(message + "\n")
        sys.stdout.flush()
    except (AttributeError, OSError, ValueError):
        pass


def _member_bytes(name, value):
    """A member's name and value as compact JSON text ("name":value), in bytes."""
    return len(json.dumps({name: value}, ensure_ascii=False, separators=(",", ":")).encode("utf-8")) - 2


def _within_limits(data, path, size, key):
    """The members of an oversized file that fit the budget, in order; the
    first time this file is seen, one line names what was left out."""
    global _config_oversize_told
    kept, left_out, total = {}, [], 2
    for name, value in data.items():
        try:
            member = _member_bytes(name, value)
        except (TypeError, ValueError):
            member = CONFIG_MEMBER_BYTES_LIMIT + 1
        # Stored with indent=2: a line break, two blanks and ", " around it.
        if member > CONFIG_MEMBER_BYTES_LIMIT or total + member + 5 > CONFIG_BYTES_LIMIT:
            left_out.append(name)
            continue
        kept[name] = value
        total += member + 5
    if _config_oversize_told != key:
        _config_oversize_told = key
        shown = [repr(name if len(name) <= 40 else name[:40] + "...") for name in left_out[:5]]
        if len(left_out) > 5:
            shown.append(f"and {len(left_out) - 5} more")
        report(f"[host] {path} is {size} bytes, over the configuration's limit of "
               f"{CONFIG_BYTES_LIMIT}: read once, without {', '.join(shown) or 'nothing'}; "
               "the next configuration change stores it within the limit")
    return kept


def _read_at_most(fh, count):
    """Up to `count` bytes of an unbuffered file, read until its end."""
    parts, left = [], count
    while left > 0:
        part = fh.read(min(left, 1 << 20))
        if not part:
            break
        parts.append(part)
        left -= len(part)
    return b"".join(parts)


def _read_config(path):
    """(key, members or error) of the file as it is now; None when it is missing."""
    try:
        # Non-blocking: a FIFO put in its place reads as empty at once
        # instead of holding the cache lock until some writer comes.
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
    except FileNotFoundError:
        return None
    try:
        st = os.fstat(fd)
    except OSError:
        os.close(fd)
        raise
    key = (path, st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)
    if not stat.S_ISREG(st.st_mode):
        os.close(fd)
        kind = "a folder" if stat.S_ISDIR(st.st_mode) else "a device, pipe or socket"
        return key, ValueError(f"{path} is {kind}, not a file: the configuration is not read from it")
    with open(fd, "rb", buffering=0) as fh:
        budget = _setting(CONFIG_READ_BYTES_LIMIT, 8 << 20)
        try:
            text = _read_at_most(fh, budget + 1)
        except OSError as e:
            return key, ValueError(f"{path} cannot be read: {e.strerror or e}")
        if len(text) > budget:
            return key, ValueError(f"{path} is more than {budget} bytes, over the most the server reads "
                                   f"of its configuration (it holds at most {CONFIG_BYTES_LIMIT}): "
                                   "move it away and set the configuration again")
        try:
            data = json.loads(text.decode("utf-8"))
            if not isinstance(data, dict):
                raise ValueError("config.json does not hold a JSON object")
            if st.st_size > CONFIG_BYTES_LIMIT:
                data = _within_limits(data, path, st.st_size, key)
        except (ValueError, RecursionError) as e:
            return key, ValueError(str(e))
    return key, data


def load_config():
    """The stored configuration as a fresh dict ({} before the first save).
    Nested values are shared with the reading kept for the next call:
    replace them, never change them in place.

    A corrupt file raises: callers decide whether that is fatal.
    """
    global _config_cache
    path = _config_path()
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return {}
    key = (path, st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)
    cached = _config_cache
    if cached is None or cached[0] != key:
        with _config_cache_lock:
            cached = _config_cache
            if cached is None or cached[0] != key:
                read = _read_config(path)
                if read is None:
                    return {}
                cached = read
                if time.time_ns() - read[0][4] > _CONFIG_RACY_NS:
                    _config_cache = read
    members = cached[1]
    if isinstance(members, Exception):
        raise ValueError(str(members))
    return dict(members)


_LONE_SURROGATE = re.compile("[\ud800-\udfff]")


def _nesting(value):
    """The most lists and dicts `value` has open at once, counted without
    recursion; stops counting past CONFIG_MEMBER_DEPTH_LIMIT + 1."""
    deepest, stack = 0, [(value, 1)]
    while stack:
        item, depth = stack.pop()
        if isinstance(item, dict):
            children = item.values()
        elif isinstance(item, (list, tuple)):
            children = item
        else:
            continue
        deepest = max(deepest, depth)
        if depth > CONFIG_MEMBER_DEPTH_LIMIT:
            break
        stack.extend((child, depth + 1) for child in children)
    return deepest


def save_config(config):
    """Store the whole configuration atomically; the file holds the GitHub token, so 0600.
    A configuration past CONFIG_BYTES_LIMIT, or with a member nested past
    CONFIG_MEMBER_DEPTH_LIMIT, raises ValueError and is not stored."""
    for name, value in config.items():
        if _nesting(value) > CONFIG_MEMBER_DEPTH_LIMIT:
            shown = name if len(str(name)) <= 40 else str(name)[:40] + "..."
            raise ValueError(f"{shown} is nested too deeply: at most {CONFIG_MEMBER_DEPTH_LIMIT} levels")
    try:
        text = json.dumps(config, indent=2, ensure_ascii=False)
    except RecursionError:
        raise ValueError("The configuration is nested too deeply to be stored") from None
    # A path that is not UTF-8 (a folder name of other bytes, as os.fsdecode
    # gives it) holds lone surrogates, which UTF-8 cannot: they are written
    # as JSON escapes, which json.loads reads back as the same text. Lone
    # surrogates only stand inside strings, where the escape means the same.
    text = _LONE_SURROGATE.sub(lambda found: f"\\u{ord(found.group()):04x}", text)
    size = len(text.encode("utf-8"))
    if size > CONFIG_BYTES_LIMIT:
        raise ValueError(f"The configuration would be {size} bytes, over its limit of {CONFIG_BYTES_LIMIT}")
    with _config_lock:
        os.makedirs(CONFIG_DIR, mode=0o700, exist_ok=True)
        fd, tmp = tempfile.mkstemp(prefix=".config-", suffix=".tmp", dir=CONFIG_DIR)
        try:
            with os.fdopen(fd, "w", encoding="utf-8") as fh:
                fh.write(text)
                fh.flush()
                os.fsync(fh.fileno())
            os.chmod(tmp, 0o600)
            os.replace(tmp, _config_path())
        except BaseException:
            try:
                os.unlink(tmp)
            except OSError:
                pass
            raise

# ---------------------------------------------------------- process registry

# Output memory has byte budgets, counted as what storing the output costs
# (its UTF-8 text plus about five bytes an item), not as items:
# - each process keeps the newest OUTPUT_BYTES_LIMIT bytes of its output;
# - the ended processes together keep ENDED_OUTPUT_BYTES_LIMIT bytes, shed
#   from the oldest output of the process that ended first;
# - the registry keeps the last ENDED_KEPT ended processes.
# Positions stay absolute: a reader asking for output no longer kept gets
# the kept part and can tell how much is gone. A line longer than
# OUTPUT_LINE_LIMIT bytes arrives as several items of at most that size,
# cut between characters; only the last one ends with the line feed.
OUTPUT_BYTES_LIMIT = 32 << 20
ENDED_OUTPUT_BYTES_LIMIT = 64 << 20
OUTPUT_LINE_LIMIT = 64 << 10
ENDED_KEPT = 100

# The text one segment holds at most: the unit in which old output is shed.
_SEGMENT_BYTES = 256 << 10
# What a segment costs beyond its three buffers (their objects, its own and
# the log's references to it).
_SEGMENT_OVERHEAD = 320


def _setting(value, default):
    """A limit as a whole number; one that is not a number counts as unset."""
    try:
        return int(value)
    except (TypeError, ValueError, OverflowError):
        return default


class _Segment:
    """Consecutive items of one log: their UTF-8 text run together, the
    offset in it at which each item ends, and each item's type number."""

    __slots__ = ("first", "data", "ends", "kinds", "cost", "ascii")

    def __init__(self, first):
        self.first = first
        self.ascii = True  # all text ASCII: read back with one decode
        self.data = bytearray()
        self.ends = array.array("I")
        self.kinds = bytearray()
        self.cost = self.measure()

    def measure(self):
        return (self.data.__sizeof__() + self.ends.__sizeof__() + self.kinds.__sizeof__()
                + _SEGMENT_OVERHEAD)


def _cut_span(data, pos, end, limit, ends, complete):
    """Appends to `ends` the items of data[pos:end], each at most `limit`
    bytes and cut between characters (data holds whole characters). A
    complete span is taken whole; of an unfinished one only pieces of the
    full limit are, and the position after the last one is returned."""
    while end - pos > limit or (not complete and end - pos >= limit):
        cut = pos + limit
        while cut < end and data[cut] & 0xC0 == 0x80:  # inside a character
            cut -= 1
        ends.append(cut)
        pos = cut
    if complete and end > pos:
        ends.append(end)
        pos = end
    return pos


def _cut_lines(data, limit, final):
    """Splits UTF-8 text into the items ready to store and the unfinished
    line left over, shorter than `limit` (empty when `final`). Returns
    (body, ends, rest): body is data without rest, ends the offsets in body
    at which each item ends. Lines within the limit, the usual case, are
    measured without a Python step per line."""
    lines = data.split(b"\n")
    rest = len(lines.pop())
    if not lines or max(map(len, lines)) < limit:
        ends = array.array("I", map(operator.add, itertools.accumulate(map(len, lines)),
                                    itertools.count(1)))
    else:
        ends, pos = array.array("I"), 0
        for line in lines:
            pos = _cut_span(data, pos, pos + len(line) + 1, limit, ends, True)
    pos = len(data) - rest
    if rest and (final or rest >= limit):
        pos = _cut_span(data, pos, len(data), limit, ends, final)
    if pos == len(data):
        return data, ends, b""
    return data[:pos], ends, data[pos:]


class OutputLog:
    """One process's output, addressed by absolute position like a list of
    {"type", "text"} items and stored compactly in segments (see _Segment).
    Only the newest output within `limit` bytes is kept; `first` is the
    position of the oldest kept item. A slice reaching before it holds the
    kept items only (the newest part of what it names), so a reader can
    tell how many of the items it asked for are gone. Items are made when
    read; `kept_bytes` is what the kept ones cost."""

    __slots__ = ("_segments", "_starts", "_total", "_bytes", "_types", "_type_ids",
                 "_lock", "limit", "ended")

    def __init__(self, limit=None):
        self._segments = []
        self._starts = []  # each segment's first position, for bisect
        self._total = 0
        self._bytes = 0
        self._types = ["stdout", "stderr"]
        self._type_ids = {"stdout": 0, "stderr": 1}
        self._lock = threading.Lock()
        self.limit = _setting(OUTPUT_BYTES_LIMIT if limit is None else limit, 32 << 20)
        self.ended = False  # set once the process ended: the log joins the ended budget

    @property
    def first(self):
        with self._lock:
            return self._first()

    @property
    def kept_bytes(self):
        return self._bytes

    def _first(self):
        return self._segments[0].first if self._segments else self._total

    def append(self, item):
        self.extend((item,))

    def extend(self, items):
        for item in items:
            if (not isinstance(item, dict) or set(item) != {"type", "text"}
                    or not isinstance(item["type"], str) or not isinstance(item["text"], str)):
                raise TypeError("an output item is a dict of a str type and a str text")
            data = item["text"].encode("utf-8", "surrogatepass")
            self._add(item["type"], data, (len(data),))

    def _add(self, kind, data, ends):
        """Appends items of one type: `data` their UTF-8 text run together,
        `ends` (ascending) the offset in data at which each one ends."""
        n = len(ends)
        if not n:
            return
        with self._lock:
            k = self._type_ids.get(kind)
            if k is None:
                if len(self._types) == 256:
                    raise ValueError("too many output types")
                k = self._type_ids[kind] = len(self._types)
                self._types.append(kind)
            limit = _setting(self.limit, 32 << 20)
            most = max(64, min(_SEGMENT_BYTES, limit // 8))
            ascii_only = data.isascii()
            segs = self._segments
            i = done = 0
            while i < n:
                seg = segs[-1] if segs and len(segs[-1].data) < most else None
                if seg is None:
                    seg = _Segment(self._total)
                    segs.append(seg)
                    self._starts.append(self._total)
                    self._bytes += seg.cost
                j = bisect.bisect_right(ends, done + most - len(seg.data), i)
                if j == i:
                    if seg.data:  # the next item does not fit: it opens the next segment
                        segs.append(_Segment(self._total))
                        self._starts.append(self._total)
                        self._bytes += segs[-1].cost
                        continue
                    j = i + 1
                stop = ends[j - 1]
                base = len(seg.data) - done
                seg.data += memoryview(data)[done:stop]
                seg.ends.extend(map(operator.add, ends[i:j], itertools.repeat(base)))
                seg.kinds += bytes((k,)) * (j - i)
                seg.ascii = seg.ascii and ascii_only
                cost = seg.measure()
                self._bytes += cost - seg.cost
                seg.cost = cost
                self._total += j - i
                i, done = j, stop
            self._shed_to(limit)

    def _shed_to(self, budget):
        freed = 0
        while self._bytes > budget and self._segments:
            seg = self._segments.pop(0)
            self._starts.pop(0)
            self._bytes -= seg.cost
            freed += seg.cost
        return freed

    def shed(self, nbytes):
        """Drops at least `nbytes` of the oldest kept output (all of it when
        there is less); returns what that freed."""
        with self._lock:
            return self._shed_to(self._bytes - nbytes)

    def _items(self, start, stop):
        """The kept items of positions start..stop-1 (lock held)."""
        segs = self._segments
        out = []
        if not segs:
            return out
        start = max(start, segs[0].first)
        si = bisect.bisect_right(self._starts, start) - 1
        types = self._types
        while start < stop and si < len(segs):
            seg = segs[si]
            lo, hi = start - seg.first, min(stop - seg.first, len(seg.ends))
            if lo < hi:
                ends = seg.ends
                base = ends[lo - 1] if lo else 0
                spans = zip(itertools.chain((base,), ends[lo:hi - 1]), ends[lo:hi],
                            seg.kinds[lo:hi])
                if seg.ascii:  # one decode for the run, then a slice an item
                    text = seg.data[base:ends[hi - 1]].decode("ascii")
                    out += [{"type": types[k], "text": text[a - base:b - base]}
                            for a, b, k in spans]
                else:
                    data = seg.data
                    out += [{"type": types[k], "text": str(data[a:b], "utf-8", "surrogatepass")}
                            for a, b, k in spans]
            start = seg.first + hi
            si += 1
        return out

    def __len__(self):
        return self._total

    def __getitem__(self, key):
        with self._lock:
            total = self._total
            if isinstance(key, slice):
                start, stop, step = key.indices(total)
                if step == 1:
                    return self._items(start, stop)
                first = self._first()
                wanted = [p for p in range(start, stop, step) if p >= first]
                if not wanted:
                    return []
                lo = min(wanted)
                got = self._items(lo, max(wanted) + 1)
                return [got[p - lo] for p in wanted]
            index = operator.index(key)
            if index < 0:
                index += total
            if not self._first() <= index < total:
                raise IndexError("output position dropped or out of range")
            return self._items(index, index + 1)[0]

    def __iter__(self):
        """The items kept when iteration starts (or later ones, should those
        be dropped meanwhile), read a batch at a time."""
        pos, stop = self.first, self._total
        while pos < stop:
            with self._lock:
                pos = max(pos, self._first())
                batch = self._items(pos, min(stop, pos + 1024))
            if not batch:
                return
            yield from batch
            pos += len(batch)


running_processes = {}
process_outputs = {}
_popen = {}          # id -> _Program (on Windows a Popen)
_finished = {}       # id -> Event, set once exit and all output are recorded
_ended_order = []    # ids of ended processes, in the order they ended
_registry_lock = threading.Lock()
# Notified after every append to an output list and once a process's exit is
# recorded, so readers can wake on new output instead of polling.
output_changed = threading.Condition()


def _notify_output():
    cond = output_changed
    if cond is not None:
        with cond:
            cond.notify_all()


def _shed_ended_output():
    """Keeps the output of all ended processes within ENDED_OUTPUT_BYTES_LIMIT,
    shedding the oldest output of the process that ended first."""
    with _registry_lock:
        logs = [process_outputs.get(pid) for pid in _ended_order]
        logs = [log for log in logs if isinstance(log, OutputLog)]
        excess = sum(log.kept_bytes for log in logs) - _setting(ENDED_OUTPUT_BYTES_LIMIT, 64 << 20)
        for log in logs:
            if excess <= 0:
                break
            excess -= log.shed(excess)


def _pump(stream, kind, out):
    """Moves a pipe's output into `out`. Whatever one read returns is decoded
    (UTF-8, undecodable bytes replaced, line ends read as line feeds, as text
    mode reads them) and stored in one step with one wake-up, so a fast
    printer costs one pass per read, not per line. A line past
    OUTPUT_LINE_LIMIT is stored in pieces as it arrives: the unfinished line
    held here stays under the limit, so a line of any length costs time in
    proportion to its length and no more memory than one piece."""
    decoder = io.IncrementalNewlineDecoder(
        codecs.getincrementaldecoder("utf-8")(errors="replace"), translate=True)
    fd = stream.fileno()
    limit = max(4, _setting(OUTPUT_LINE_LIMIT, 64 << 10))
    add = getattr(out, "_add", None)
    partial = b""
    try:
        while True:
            chunk = os.read(fd, 65536)
            data = partial + decoder.decode(chunk, final=not chunk).encode("utf-8")
            body, ends, partial = _cut_lines(data, limit, final=not chunk)
            if ends:
                if add is not None:
                    add(kind, body, ends)
                else:  # a plain appendable stand-in
                    starts = itertools.chain((0,), ends)
                    for start, end in zip(starts, ends):
                        out.append({"type": kind, "text": body[start:end].decode("utf-8")})
                _notify_output()
                if getattr(out, "ended", False):  # a child left behind still writes
                    _shed_ended_output()
            if not chunk:
                break
    except (OSError, ValueError):
        pass
    finally:
        try:
            stream.close()
        except OSError:
            pass


# How long output may still arrive after a process ended (a background child
# it left behind holds the pipes) before the exit is reported anyway.
OUTPUT_DRAIN_LIMIT = 3.0


def _wait(proc_id, proc, readers, out):
    code = proc.wait() if IS_WINDOWS else _await_and_reap(proc)
    info = running_processes.get(proc_id)
    if info is not None:
        info["exit_code"] = code  # the true code, whatever still holds the pipes
    # Let the readers take what arrives until the pipes close, within the limit.
    deadline = time.monotonic() + OUTPUT_DRAIN_LIMIT
    for t in readers:
        t.join(timeout=max(0.0, deadline - time.monotonic()))
    out.ended = True
    with _registry_lock:
        _ended_order.append(proc_id)
    _shed_ended_output()
    if info is not None:
        info["running"] = False
    _finished[proc_id].set()
    _notify_output()
    if not IS_WINDOWS:
        _await_keeper(proc)


def _forget_old_ended():
    """Drops the oldest ended processes beyond ENDED_KEPT (registry lock held)."""
    ended = [pid for pid, event in _finished.items() if event.is_set()]
    for pid in ended[:max(0, len(ended) - ENDED_KEPT)]:
        for table in (running_processes, process_outputs, _popen, _finished):
            table.pop(pid, None)
        if pid in _ended_order:
            _ended_order.remove(pid)


class _Program:
    """A Run program as the registry keeps it (POSIX): its number, its
    output pipes and, once the host's waiter saw it end, its exit code.

    The run module starts each program under a keeper of its own (`root`),
    a child subreaper: every process the program starts, in whatever
    session or group, stays the keeper's descendant, and the keeper reaps
    what is handed to it. The keeper reports the program's exit code on
    `reports` and ends once nothing of the program is left; only the
    waiter reaps it, so its number is its own until then. Without a keeper
    (`reports` None) the root is the program's first process itself;
    started by subprocess (`_popen`), its group and what descends from it
    are found while it is unreaped (`reaped` turns true under `lock`)."""

    def __init__(self, pid, stdout, stderr, popen=None, root=None, reports=None):
        self.pid = pid
        self.stdout = stdout
        self.stderr = stderr
        self.returncode = None
        self.root = pid if root is None else root
        self.reports = reports
        self.lock = threading.Lock()
        self.reaped = False
        self._popen = popen  # a Popen started without the run module (see _start_program)
        self._done = threading.Event()

    def poll(self):
        return self.returncode

    def wait(self, timeout=None):
        if not self._done.wait(timeout):
            raise subprocess.TimeoutExpired(f"program {self.pid}", timeout)
        return self.returncode


_native_starter = None


def _starter():
    """The run module, which starts programs through the core's spawner:
    no Python runs between its fork and its exec (Python's own fork would
    copy the whole server and run the interpreter in a process with
    threads), and the child gets SIGKILL when the server dies, however it
    dies. None where the module is not built (then subprocess starts them,
    without that signal)."""
    global _native_starter
    if _native_starter is None:  # False: turned off (the bench's baseline)
        try:
            import routes.run as run  # noqa: PLC0415 - loaded once the host's names exist
        except ImportError:
            return None  # asked again next time: the module may be built by then
        if hasattr(run, "_start_program"):
            _native_starter = run
    return _native_starter or None


def _start_program(cmd, cwd):
    """Starts the shell command line `cmd` in a session of its own."""
    if IS_WINDOWS:
        return subprocess.Popen(cmd, shell=True, cwd=cwd or None, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0,
                                creationflags=subprocess.CREATE_NEW_PROCESS_GROUP)
    argv = ["/system/bin/sh" if hasattr(sys, "getandroidapilevel") else "/bin/sh", "-c", cmd]
    native = _starter()
    if native is not None:
        pid, out_fd, err_fd, root, reports = native._start_program(argv, cwd or None)
        return _Program(pid, open(out_fd, "rb", buffering=0), open(err_fd, "rb", buffering=0),
                        root=root, reports=reports)
    popen = subprocess.Popen(argv, cwd=cwd or None, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, bufsize=0, start_new_session=True)
    return _Program(popen.pid, popen.stdout, popen.stderr, popen)


def _await_and_reap(proc):
    """The waiter's one step: waits for the end of the program's first
    process and returns its exit code (minus the signal that ended it).
    Under a keeper the keeper reports it (the keeper reaps that process);
    otherwise the waiter reaps it. Only waits that Python itself makes
    block here: the waiter may still run while the server exits."""
    if proc.reports is not None:
        code = _read_exit_report(proc)
    else:
        code = _wait_for_root(proc)
        native = _starter() if proc._popen is None else None
        with proc.lock:
            reaped = native._reap_program(proc.root) if native is not None else _reap_here(proc.pid)
            proc.reaped = True
        if reaped is not None:
            code = reaped
    proc.returncode = code if code is not None else -1
    if proc._popen is not None:
        proc._popen.returncode = proc.returncode  # done: nothing left for subprocess to reap
    proc._done.set()
    return proc.returncode


def _wait_for_root(proc):
    """Waits, without reaping, for the end of the program's root; its
    code, or None when it is not ours to wait for."""
    while True:
        try:
            info = os.waitid(os.P_PID, proc.root, os.WEXITED | os.WNOWAIT)
            return info.si_status if info.si_code == os.CLD_EXITED else -info.si_status
        except InterruptedError:
            continue
        except ChildProcessError:
            return None


# The most of the keeper's reports held while a line is incomplete.
_REPORT_BYTES = 256


def _read_reports(proc, until_exit):
    """Reads the keeper's report lines; with `until_exit`, up to the
    program's exit code (returned), else to the end (the keeper ended)."""
    pending = getattr(proc, "_pending", b"")
    while True:
        if until_exit:
            line, newline, rest = pending.partition(b"\n")
            if newline:
                proc._pending = rest
                word, _, value = line.partition(b" ")
                if word == b"exit":
                    try:
                        return int(value)
                    except ValueError:
                        return None
                pending = rest
                continue
        try:
            chunk = os.read(proc.reports, 256)
        except InterruptedError:
            continue
        except OSError:
            chunk = b""
        if not chunk:
            proc._pending = b""
            return None
        # A report line is a few bytes: anything longer is no report.
        pending = (pending + chunk)[-_REPORT_BYTES:]


def _read_exit_report(proc):
    return _read_reports(proc, until_exit=True)


def _await_keeper(proc):
    """After the program's end: waits for its keeper to end (once nothing
    of the program is left) and reaps it. A program that left a process
    running keeps this waiter until that process ends."""
    if proc.reports is None:
        return
    _read_reports(proc, until_exit=False)
    try:
        os.close(proc.reports)
    except OSError:
        pass
    _wait_for_root(proc)
    native = _starter()
    with proc.lock:
        if native is not None:
            native._reap_program(proc.root)
        proc.reaped = True


def _reap_here(pid):
    try:
        _, status = os.waitpid(pid, 0)
    except ChildProcessError:
        return None
    return os.waitstatus_to_exitcode(status)


def run_process(cmd, cwd=None):
    """Start a shell command line in the background and register it; returns its id."""
    proc = _start_program(cmd, cwd)  # own group, so stop_process reaches its children
    out = OutputLog()
    with _registry_lock:
        _forget_old_ended()
        proc_id = uuid.uuid4().hex[:8]
        while proc_id in running_processes or proc_id in process_outputs:
            proc_id = uuid.uuid4().hex[:8]
        _popen[proc_id] = proc
        _finished[proc_id] = threading.Event()
        process_outputs[proc_id] = out
        running_processes[proc_id] = {
            "running": True, "cmd": cmd, "cwd": cwd or os.getcwd(),
            "exit_code": None, "start_time": time.time(), "pid": proc.pid,
        }
    readers = [threading.Thread(target=_pump, args=(proc.stdout, "stdout", out), daemon=True),
               threading.Thread(target=_pump, args=(proc.stderr, "stderr", out), daemon=True)]
    for t in readers:
        t.start()
    threading.Thread(target=_wait, args=(proc_id, proc, readers, out), daemon=True).start()
    return proc_id


def _verify_process_state(proc_id):
    """True while the OS process runs. Once it has ended, its output is complete
    (up to a short grace) before False is reported, so streams miss no lines."""
    try:
        proc = _popen.get(proc_id)
        if proc is None:
            return False
        if proc.poll() is None:
            return True
        _finished[proc_id].wait(timeout=OUTPUT_DRAIN_LIMIT + 0.5)
        return False
    except Exception:  # noqa: BLE001 - a state probe never fails its caller
        return False


# Between SIGTERM and SIGKILL when programs are stopped: by the Stop button,
# and all of them at once (one grace for all) when the server exits or
# restarts.
PROGRAM_STOP_GRACE = 2.0
# How often a stop looks again for what is left (and for processes a
# program started meanwhile).
_STOP_LOOK_SECONDS = 0.05
# How long a stop goes on killing (SIGKILL) what is left after the grace
# while no walk finds a new process or sees one end, before it gives up on
# a process it may not signal (one that made itself another user's); ten
# times this at most in all.
_STOP_KILL_SECONDS = 1.0


def _children_of(pid):
    """The children of every thread of process `pid`, from /proc."""
    found = []
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return found
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/children", "rb") as fh:
                found += [int(n) for n in fh.read().split()]
        except (OSError, ValueError):
            pass
    return found


def _parent_of(pid):
    """The parent of a live process, else None."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as fh:
            fields = fh.read().rsplit(b")", 1)[1].split()
        return None if fields[0] in (b"Z", b"X") else int(fields[1])
    except (OSError, IndexError, ValueError):
        return None


def _signal_popen_program(proc, sig):
    """A program subprocess started (no run module): its group, and every
    live descendant of its first process, each proven the child of its
    parent through a pidfd, while that first process is unreaped (under
    the lock the waiter reaps with, so its number is its own). False once
    it is reaped."""
    with proc.lock:
        if proc.reaped:
            return False
        todo = [proc.pid]
        while todo:
            parent = todo.pop()
            for child in _children_of(parent):
                try:
                    fd = os.pidfd_open(child)
                except OSError:
                    continue
                try:
                    if _parent_of(child) == parent:
                        signal.pidfd_send_signal(fd, sig)
                        todo.append(child)
                except OSError:
                    pass
                finally:
                    os.close(fd)
        # The group last: its end hands the descendants to init.
        try:
            os.killpg(proc.pid, sig)
        except OSError:
            pass
        return True


def _end_popen_programs(procs, grace):
    alive = [proc for proc in procs if _signal_popen_program(proc, signal.SIGTERM)]
    deadline = time.monotonic() + grace
    while alive and time.monotonic() < deadline:
        time.sleep(_STOP_LOOK_SECONDS)
        alive = [proc for proc in alive if not proc.reaped]
    for proc in alive:
        _signal_popen_program(proc, signal.SIGKILL)


# How long, in all, a stop waits for the stopped programs' last output (its
# readers end once the pipes close, within OUTPUT_DRAIN_LIMIT), so the Stop
# button's reply shows the program ended with all it printed.
PROGRAM_STOP_DRAIN = 2.0


def stop_processes(proc_ids, grace=None, drain=None):
    """Stops registered processes all at once: SIGTERM to every one's group
    and to the children that left it (see _program_family), one shared
    `grace` (PROGRAM_STOP_GRACE) for all of them, SIGKILL to whatever is
    left, and every one reaped. Then waits at most `drain` seconds in all
    (PROGRAM_STOP_DRAIN) for their last output: the exit and the restart
    pass 0, as nobody reads it then and a daemon a program left holding its
    output would hold them past their stated time. Returns the ids that
    were known."""
    grace = max(0.0, float(PROGRAM_STOP_GRACE if grace is None else grace))
    drain = max(0.0, float(PROGRAM_STOP_DRAIN if drain is None else drain))
    known = [(proc_id, _popen[proc_id]) for proc_id in proc_ids if proc_id in _popen]
    if IS_WINDOWS:
        for _, proc in known:
            if proc.poll() is None:
                subprocess.run(["taskkill", "/F", "/T", "/PID", str(proc.pid)],
                               capture_output=True, timeout=10)
    else:
        _end_groups([proc for _, proc in known], grace)
    deadline = time.monotonic() + 5
    for _, proc in known:
        try:
            proc.wait(timeout=max(0.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            pass
    drained = time.monotonic() + drain
    for proc_id, _ in known:
        _finished[proc_id].wait(timeout=max(0.0, drained - time.monotonic()))
    return [proc_id for proc_id, _ in known]


def _end_groups(procs, grace):
    # Under the run module every program's processes are its keeper's
    # descendants: the core walks them through the kernel's children lists
    # and signals each through a pidfd once it is proven the program's
    # (core/proc/program_tree.h). A keeper already reaped (nothing of its
    # program left) is passed over.
    native = _starter()
    kept = [proc for proc in procs if proc._popen is None]
    others = [proc for proc in procs if proc._popen is not None]
    helper = None
    if others and kept:
        helper = threading.Thread(target=_end_popen_programs, args=(others, grace), daemon=True)
        try:
            helper.start()
        except RuntimeError:  # the interpreter is exiting: one after the other
            helper = None
            _end_popen_programs(others, grace)
    elif others:
        _end_popen_programs(others, grace)
    if kept and native is not None:
        roots = []
        for proc in kept:
            with proc.lock:
                if not proc.reaped:
                    roots.append(proc.root)
        if roots:
            native._end_programs(roots, grace, _STOP_LOOK_SECONDS, _STOP_KILL_SECONDS)
    if helper is not None:
        helper.join()


def stop_process(proc_id, grace=None):
    """Stop a registered process, its whole process group and the children
    that left it (see stop_processes); False for an unknown id."""
    return bool(stop_processes([proc_id], grace))

# ------------------------------------------------------------ platform facts


def get_default_compiler():
    return "python" if IS_WINDOWS else "python3"


def get_default_shell():
    if IS_WINDOWS:
        return "cmd"
    return os.path.basename(os.environ.get("SHELL", "")) or "bash"


def _lan_ipv4():
    """The address of the default route's interface; a UDP connect sends nothing."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.connect(("10.255.255.255", 1))
        return s.getsockname()[0]
    except OSError:
        return None
    finally:
        s.close()


def get_display_addresses():
    """(address, family, label) triples under which the server can be reached."""
    host = HOST or "127.0.0.1"
    if host not in ("0.0.0.0", "::"):
        return [(host, socket.AF_INET6 if ":" in host else socket.AF_INET, "local")]
    addresses = [("127.0.0.1", socket.AF_INET, "local")]
    if host == "::":
        addresses.append(("::1", socket.AF_INET6, "local"))
    lan = _lan_ipv4()
    if lan and not lan.startswith("127.") and lan != "0.0.0.0":
        addresses.append((lan, socket.AF_INET, "lan"))
    return addresses


_FILE_TYPES = {
    ".py": "python", ".js": "javascript", ".mjs": "javascript", ".cjs": "javascript",
    ".jsx": "javascript", ".ts": "typescript", ".tsx": "typescript", ".go": "go",
    ".rs": "rust", ".c": "c", ".h": "c", ".cpp": "cpp", ".cc": "cpp", ".cxx": "cpp",
    ".hpp": "cpp", ".java": "java", ".sh": "shell", ".bash": "shell", ".rb": "ruby",
    ".lua": "lua", ".html": "html", ".htm": "html", ".css": "css", ".json": "json",
    ".md": "markdown", ".yaml": "yaml", ".yml": "yaml", ".toml": "toml",
    ".ipynb": "notebook", ".txt": "text",
}


def get_file_type(path):
    """Language name of a file from its extension ("text" when unknown)."""
    name = os.path.basename(str(path))
    if name == "Makefile":
        return "makefile"
    if name == "Dockerfile":
        return "dockerfile"
    return _FILE_TYPES.get(os.path.splitext(name)[1].lower(), "text")
