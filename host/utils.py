"""Shared services of the Quillon host: configuration, workspace, platform
facts, the background process registry and the in-memory server log.

Route modules bind these names when they load, so every name here must exist
at import time and the shared containers must never be rebound.
"""
import datetime
import functools
import json
import os
import platform
import shlex
import signal
import socket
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
        with open(os.path.join(CONFIG_DIR, "server.log"), "a", encoding="utf-8") as fh:
            fh.write(f"[{stamp}] {text}\n")
    except OSError:
        pass
    with log_changed:
        log_changed.notify_all()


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
    try:
        for line in stream:
            out.append({"type": kind, "text": line})
            _notify_output()
    except (OSError, ValueError):
        pass
    finally:
        try:
            stream.close()
        except OSError:
            pass


def _wait(proc_id, proc, readers):
    code = proc.wait()
    # Let the readers drain what the process wrote before it ended; a grandchild
    # that keeps the pipe open must not hold the exit report back for long.
    for t in readers:
        t.join(timeout=1.0)
    info = running_processes.get(proc_id)
    if info is not None:
        info["exit_code"] = code
        info["running"] = False
    _finished[proc_id].set()
    _notify_output()


def run_process(cmd, cwd=None):
    """Start a shell command line in the background and register it; returns its id."""
    kwargs = dict(shell=True, cwd=cwd or None, stdin=subprocess.DEVNULL,
                  stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                  text=True, encoding="utf-8", errors="replace", bufsize=1)
    if IS_WINDOWS:
        kwargs["creationflags"] = subprocess.CREATE_NEW_PROCESS_GROUP
    else:
        kwargs["start_new_session"] = True  # own group, so stop_process reaches its children
    proc = subprocess.Popen(cmd, **kwargs)
    out = []
    with _registry_lock:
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
        _finished[proc_id].wait(timeout=1.5)
        return False
    except Exception:  # noqa: BLE001 - a state probe never fails its caller
        return False


def _group_alive(pgid):
    try:
        os.killpg(pgid, 0)
        return True
    except ProcessLookupError:
        return False
    except OSError:
        return True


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
