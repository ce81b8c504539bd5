"""Shared services of the Quillon host: configuration, workspace, platform
facts, the background process registry and the in-memory server log.

Route modules bind these names when they load, so every name here must exist
at import time and the shared containers must never be rebound.
"""
import codecs
import datetime
import functools
import io
import json
import os
import platform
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


def _env_port(value):
    """Port from an environment text; anything unusable falls back to the default."""
    try:
        port = int(str(value).strip())
    except (TypeError, ValueError):
        return DEFAULT_PORT
    return port if 0 < port < 65536 else DEFAULT_PORT


PORT = _env_port(os.environ.get("QUILLON_PORT", DEFAULT_PORT))
# The host runs code and git for the user, so it only listens locally unless told otherwise.
HOST = os.environ.get("QUILLON_HOST") or "127.0.0.1"

WORKSPACE = os.environ.get("QUILLON_WORKSPACE") or os.path.join(os.path.expanduser("~"), "quillon-workspace")
try:
    os.makedirs(WORKSPACE, exist_ok=True)
except OSError:
    pass  # reported later by whatever needs the folder; importing must not fail

shlex_quote = shlex.quote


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
    try:
        os.makedirs(CONFIG_DIR, mode=0o700, exist_ok=True)
        # 0600: the log names projects, commands and addresses of the user.
        fd = os.open(os.path.join(CONFIG_DIR, "server.log"),
                     os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o600)
        with open(fd, "a", encoding="utf-8") as fh:
            fh.write(f"[{stamp}] {text}\n")
    except OSError:
        pass
    with log_changed:
        log_changed.notify_all()


def stdout_is_server_log():
    """True when standard output is server.log itself, as for a server that
    the restart route started: a line printed there is already logged."""
    try:
        out = os.fstat(sys.stdout.fileno())
        log = os.stat(os.path.join(CONFIG_DIR, "server.log"))
    except (OSError, AttributeError, ValueError, io.UnsupportedOperation):
        return False
    return (out.st_dev, out.st_ino) == (log.st_dev, log.st_ino)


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

# Held around every save; modules that merge keys into the configuration
# hold it across their load_config() + save_config() so a concurrent writer
# (a sign-in storing its token) is not lost. Re-entrant for that reason.
_config_lock = threading.RLock()


def _config_path():
    return os.path.join(CONFIG_DIR, "config.json")


def load_config():
    """The stored configuration as a fresh dict ({} before the first save).

    A corrupt file raises: callers decide whether that is fatal.
    """
    try:
        with open(_config_path(), encoding="utf-8") as fh:
            data = json.load(fh)
    except FileNotFoundError:
        return {}
    if not isinstance(data, dict):
        raise ValueError("config.json does not hold a JSON object")
    return data


def save_config(config):
    """Store the whole configuration atomically; the file holds the GitHub token, so 0600."""
    text = json.dumps(config, indent=2, ensure_ascii=False)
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

# Output memory is bounded: each process keeps the last OUTPUT_TAIL_LIMIT
# items (positions stay absolute), and the registry keeps the last
# ENDED_KEPT ended processes.
OUTPUT_TAIL_LIMIT = 100_000
ENDED_KEPT = 100


class OutputLog:
    """One process's output items, appended only and addressed by absolute
    position like a list; only the newest `limit` (up to a quarter more
    between trims) are kept. `first` is the position of the oldest kept
    item: a reader asking for an earlier one gets the kept ones only."""

    __slots__ = ("_items", "_first", "_lock", "limit")

    def __init__(self, limit=None):
        self._items = []
        self._first = 0
        self._lock = threading.Lock()
        self.limit = OUTPUT_TAIL_LIMIT if limit is None else limit

    @property
    def first(self):
        return self._first

    def append(self, item):
        self.extend((item,))

    def extend(self, items):
        with self._lock:
            self._items.extend(items)
            excess = len(self._items) - self.limit
            if excess > self.limit // 4:
                del self._items[:excess]
                self._first += excess

    def __len__(self):
        return self._first + len(self._items)

    def __getitem__(self, key):
        with self._lock:
            total = self._first + len(self._items)
            if isinstance(key, slice):
                start, stop, step = key.indices(total)
                if step != 1:
                    return [self._items[i - self._first]
                            for i in range(start, stop, step) if i >= self._first]
                start = max(start, self._first)
                return self._items[start - self._first:max(stop, start) - self._first]
            index = key + total if key < 0 else key
            if not self._first <= index < total:
                raise IndexError("output position dropped or out of range")
            return self._items[index - self._first]

    def __iter__(self):
        with self._lock:
            return iter(list(self._items))


running_processes = {}
process_outputs = {}
_popen = {}          # id -> Popen
_finished = {}       # id -> Event, set once exit and all output are recorded
_registry_lock = threading.Lock()
# Notified after every append to an output list and once a process's exit is
# recorded, so readers can wake on new output instead of polling.
output_changed = threading.Condition()


def _notify_output():
    cond = output_changed
    if cond is not None:
        with cond:
            cond.notify_all()


def _pump(stream, kind, out):
    """Moves a pipe's output into `out` as line items. Whatever one read
    returns is decoded (UTF-8, undecodable bytes replaced, line ends read as
    line feeds, as text mode reads them) and appended in one step with one
    wake-up, so a fast printer costs one pass per read, not per line."""
    decoder = io.IncrementalNewlineDecoder(
        codecs.getincrementaldecoder("utf-8")(errors="replace"), translate=True)
    fd = stream.fileno()
    partial = ""
    try:
        while True:
            chunk = os.read(fd, 65536)
            pieces = (partial + decoder.decode(chunk, final=not chunk)).split("\n")
            partial = pieces.pop()
            items = [{"type": kind, "text": piece + "\n"} for piece in pieces]
            if not chunk and partial:
                items.append({"type": kind, "text": partial})  # the last line, without its end
            if items:
                extend = getattr(out, "extend", None)
                if extend is not None:
                    extend(items)
                else:  # a plain appendable stand-in
                    for item in items:
                        out.append(item)
                _notify_output()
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


def _wait(proc_id, proc, readers):
    code = proc.wait()
    info = running_processes.get(proc_id)
    if info is not None:
        info["exit_code"] = code  # the true code, whatever still holds the pipes
    # Let the readers take what arrives until the pipes close, within the limit.
    deadline = time.monotonic() + OUTPUT_DRAIN_LIMIT
    for t in readers:
        t.join(timeout=max(0.0, deadline - time.monotonic()))
    if info is not None:
        info["running"] = False
    _finished[proc_id].set()
    _notify_output()


def _forget_old_ended():
    """Drops the oldest ended processes beyond ENDED_KEPT (registry lock held)."""
    ended = [pid for pid, event in _finished.items() if event.is_set()]
    for pid in ended[:max(0, len(ended) - ENDED_KEPT)]:
        for table in (running_processes, process_outputs, _popen, _finished):
            table.pop(pid, None)


def run_process(cmd, cwd=None):
    """Start a shell command line in the background and register it; returns its id."""
    kwargs = dict(shell=True, cwd=cwd or None, stdin=subprocess.DEVNULL,
                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0)
    if IS_WINDOWS:
        kwargs["creationflags"] = subprocess.CREATE_NEW_PROCESS_GROUP
    else:
        kwargs["start_new_session"] = True  # own group, so stop_process reaches its children
    proc = subprocess.Popen(cmd, **kwargs)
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
    threading.Thread(target=_wait, args=(proc_id, proc, readers), daemon=True).start()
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


def _group_alive(pgid):
    """True while a process of the group runs. One that ended and waits for
    init to reap it (slow in some containers) holds nothing and is not counted."""
    try:
        os.killpg(pgid, 0)
    except ProcessLookupError:
        return False
    except OSError:
        return True
    try:
        entries = os.listdir("/proc")
    except OSError:
        return True  # no /proc: the signal test is all there is
    for entry in entries:
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as fh:
                fields = fh.read().rsplit(b")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if len(fields) > 2 and fields[0] not in (b"Z", b"X") and fields[2] == str(pgid).encode():
            return True
    return False


def _signal_group(pgid, sig):
    try:
        os.killpg(pgid, sig)
    except OSError:
        pass


def stop_process(proc_id, grace=2.0):
    """Stop a registered process and its whole process group; False for an unknown id."""
    proc = _popen.get(proc_id)
    if proc is None:
        return False
    if IS_WINDOWS:
        if proc.poll() is None:
            subprocess.run(["taskkill", "/F", "/T", "/PID", str(proc.pid)],
                           capture_output=True, timeout=10)
    else:
        pgid = proc.pid
        if proc.poll() is not None and not _group_alive(pgid):
            # Ended and reaped with nothing left in its group: the number is
            # free for reuse, so it is never signalled again.
            _finished[proc_id].wait(timeout=2)
            return True
        _signal_group(pgid, signal.SIGTERM)
        deadline = time.monotonic() + grace
        while time.monotonic() < deadline and (proc.poll() is None or _group_alive(pgid)):
            time.sleep(0.05)
        if proc.poll() is None or _group_alive(pgid):
            _signal_group(pgid, signal.SIGKILL)
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        pass
    _finished[proc_id].wait(timeout=2)
    return True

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
