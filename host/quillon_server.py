"""Quillon host server: builds the Flask application, loads the route modules
that are installed and serves the API.

Run directly (``python quillon_server.py``); the restart route starts a new
server exactly that way.
"""
import os
import sys


def _fill_standard_descriptors():
    """A server started with standard descriptors closed (`>&- 2>&-`) would
    get them for the first files and sockets it opens, and then print its
    lines into those (a listening socket on 1) and hand them to its
    children as their output: each closed one is /dev/null before anything
    else opens a file, and the streams Python left out for them are made.
    Runs when this module is imported, first, so every start has it: the
    `quillon` command (main here), `quillon-server` and run_server.py."""
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            null = os.open(os.devnull, os.O_RDONLY if fd == 0 else os.O_WRONLY)
            if null != fd:
                os.dup2(null, fd)
                os.close(null)
    if sys.stdin is None:
        sys.stdin = open(0, closefd=False)
    if sys.stdout is None:
        sys.stdout = open(1, "w", buffering=1, closefd=False)
    if sys.stderr is None:
        sys.stderr = open(2, "w", buffering=1, errors="backslashreplace", closefd=False)


_fill_standard_descriptors()

import argparse  # noqa: E402
import errno  # noqa: E402
import functools  # noqa: E402
import gc  # noqa: E402
import importlib  # noqa: E402
import importlib.metadata  # noqa: E402
import importlib.util  # noqa: E402
import io  # noqa: E402
import ipaddress  # noqa: E402
import re  # noqa: E402
import signal  # noqa: E402
import socket  # noqa: E402
import subprocess  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402
import tomllib  # noqa: E402

SERVER_DIR = os.path.dirname(os.path.abspath(__file__))
if sys.path[:1] != [SERVER_DIR]:
    # `utils`, `routes` and `mirel_bridge` import as top-level modules.
    sys.path.insert(0, SERVER_DIR)

from flask import Flask, jsonify, request, send_from_directory  # noqa: E402


class _ImportedAtFirstUse:
    """A module imported when one of its names is first read."""

    def __init__(self, name):
        self._name = name

    def __getattr__(self, attr):
        # Read at every request (its limits): once imported, the module is
        # taken from sys.modules as the import would, without its machinery.
        module = sys.modules.get(self._name)
        if module is None:
            module = importlib.import_module(self._name)
        return getattr(module, attr)


# Importing utils creates the workspace and ~/.quillon: it waits until the
# server (or a caller's app) needs it, so `quillon --help` touches nothing.
utils = _ImportedAtFirstUse("utils")

# Route modules, registered in this order; each contributes its blueprint `bp`.
BLUEPRINT_MODULES = (
    "routes.git", "routes.run", "routes.notebook",
    "routes.venv", "routes.mirel", "routes.host_console",
)
# Libraries used by other modules; loaded right after the server listens (the
# routes import them when they run), so a broken build still shows at start.
LIBRARY_MODULES = ("routes.symbol_atlas", "routes.history_trim", "mirel_bridge")

# What each module serves, said at start for one that is missing.
MODULE_SERVES = {
    "routes.git": "/api/git/* (git, GitHub sign-in, merge conflicts) answer 404",
    "routes.run": "/api/run/* (running code, processes and their output) answer 404",
    "routes.notebook": "/api/notebook/kernel/* (notebook kernels) answer 404",
    "routes.venv": "/api/venv/* and /api/compilers (environments, packages, compilers) answer 404",
    "routes.mirel": "/api/mirel/* (the messaging panel) answer 404",
    "routes.host_console": "/api/health, /api/config, /api/server/*, /api/system/info and "
                           "/api/platform/info answer 404",
    "routes.symbol_atlas": "the symbol index (definitions, references, outlines) of the host's modules",
    "routes.history_trim": "the compression of long chat histories for the chat module",
    "mirel_bridge": "the messaging bridge that /api/mirel/* starts and drives",
}

# How the feature modules come to be, for a server that finds none of them.
BUILD_HINT = ("build them in a source checkout with `make setup` (they are written into host/routes/), "
              "or build the wheel as the README says: "
              "QUILLON_CYTHON_BUILD=1 python -m pip wheel --no-build-isolation --no-deps -w dist ./host "
              "(a package built without QUILLON_CYTHON_BUILD=1 holds none)")


def _report(message):
    utils.report(message)


def _installed(name):
    try:
        return importlib.util.find_spec(name) is not None
    except (ImportError, ValueError):
        return False


def _import_optional(name, failed=None):
    """Import a module when it is installed; failures are reported (and
    their names added to `failed`), never fatal."""
    try:
        if not _installed(name):
            return None
        return importlib.import_module(name)
    except Exception as e:  # noqa: BLE001 - one broken module must not stop the server
        _report(f"[host] failed to load {name}: {type(e).__name__}: {e}")
        if failed is not None:
            failed.append(name)
        return None


def _report_missing(name, why):
    _report(f"[host] missing {name} ({why}): {MODULE_SERVES[name]}")


@functools.lru_cache(maxsize=64)  # asked at every request, mostly with the same two texts
def _host_allowed(host, listen):
    """`localhost`, or an IP address the server listens on (every address
    for a wildcard, the loopback ones for "localhost"); never another name."""
    name = host.rsplit(":", 1)[0] if not host.startswith("[") else host[1:host.find("]")]
    if host.startswith("[") and host.find("]") < 0:
        return False
    name = name.lower()
    if name == "localhost":
        return True
    try:
        addr = ipaddress.ip_address(name)
    except ValueError:
        return False  # a name an attacker may point at this machine
    try:
        listening = ipaddress.ip_address(listen.strip("[]"))
    except ValueError:
        return addr.is_loopback
    return listening.is_unspecified or addr == listening


def _from_another_site(host):
    """A foreign Origin, a browser's "Sec-Fetch-Site: cross-site" or
    "same-site" (a page on another port of this host), or a foreign Referer
    (a plain cross-site GET carries no Origin)."""
    own = f"{request.scheme}://{host}".lower()
    origin = request.headers.get("Origin")
    if origin is not None and origin.lower() != own:
        return True
    if (request.headers.get("Sec-Fetch-Site") or "").strip().lower() in ("cross-site", "same-site"):
        return True
    referer = request.headers.get("Referer")
    if referer:
        scheme, sep, rest = referer.partition("://")
        authority = rest.split("/", 1)[0].split("?", 1)[0].split("#", 1)[0]
        if not sep or f"{scheme}://{authority}".lower() != own:
            return True
    return False


def _refuse_foreign_request():
    """DNS rebinding and cross-site requests end here with 403, before any
    route runs; requests that name no other site (curl, tests) pass."""
    host = request.host or ""
    if not _host_allowed(host, request.environ.get("SERVER_NAME", "")):
        return jsonify({"error": "Request refused: the Host header does not name this server"}), 403
    if _from_another_site(host):
        return jsonify({"error": "Request refused: requests from other sites are not accepted"}), 403
    return None


def _body_too_large(_error):
    limit = request.max_content_length or utils.REQUEST_BODY_LIMIT
    return jsonify({"error": f"Request body too large: the limit is {limit} bytes"}), 413


def _not_found(error):
    """The API answers in its own JSON shape; other paths (the start page's
    files) keep the framework's page."""
    if not request.path.startswith("/api/"):
        return error
    return jsonify({"error": f"Not found: {request.path}"}), 404


def _method_not_allowed(error):
    if not request.path.startswith("/api/"):
        return error
    allowed = ", ".join(sorted(m for m in (error.valid_methods or ()) if m not in ("HEAD", "OPTIONS")))
    reply = jsonify({"error": f"Method {request.method} not allowed for {request.path}"
                              + (f": use {allowed}" if allowed else "")})
    if error.valid_methods:
        reply.headers["Allow"] = ", ".join(error.valid_methods)
    return reply, 405


def create_app():
    app = Flask(__name__, static_folder=os.path.join(SERVER_DIR, "static"))
    app.json.sort_keys = False  # replies keep the member order their handlers build
    app.config["MAX_CONTENT_LENGTH"] = utils.REQUEST_BODY_LIMIT
    app.register_error_handler(413, _body_too_large)
    app.register_error_handler(404, _not_found)
    app.register_error_handler(405, _method_not_allowed)
    app.before_request(_refuse_foreign_request)

    @app.get("/")
    def index():
        return send_from_directory(app.static_folder, "index.html")

    registered, failed = [], []
    for name in BLUEPRINT_MODULES:
        module = _import_optional(name, failed)
        if module is None:
            continue
        bp = getattr(module, "bp", None)
        if bp is None:
            _report(f"[host] {name} has no blueprint `bp`")
            failed.append(name)
            continue
        try:
            app.register_blueprint(bp)
            registered.append(name)
        except Exception as e:  # noqa: BLE001
            _report(f"[host] failed to register {name}: {type(e).__name__}: {e}")
            failed.append(name)
    app.extensions["quillon"] = {"registered": registered, "failed": failed}
    return app


def _load_libraries():
    for name in LIBRARY_MODULES:
        failed = []
        _import_optional(name, failed)
        if failed:
            _report_missing(name, "failed to load")


def _report_missing_modules(app):
    """One line for each module that a server with some of them runs
    without (a partial install): what it would serve. Libraries that fail
    to load are named when they load, after the server listens."""
    info = app.extensions.get("quillon", {})
    failed = info.get("failed", [])
    for name in BLUEPRINT_MODULES:
        if name in failed:
            _report_missing(name, "failed to load")
        elif name not in info.get("registered", []):
            _report_missing(name, "not installed")
    for name in LIBRARY_MODULES:
        if not _installed(name):
            _report_missing(name, "not installed")


def _refuse_without_modules(app):
    """A server without one feature module would answer every route 404:
    it says why and ends instead of announcing itself ready."""
    info = app.extensions.get("quillon", {})
    if info.get("registered"):
        return False
    failed = info.get("failed", [])
    missing = [name for name in BLUEPRINT_MODULES if name not in failed]
    parts = []
    if missing:
        parts.append("not installed: " + ", ".join(missing))
    if failed:
        parts.append("failed to load (see above): " + ", ".join(failed))
    _report("[host] cannot start: none of the feature modules could be imported; " + "; ".join(parts))
    _report("[host] " + BUILD_HINT)
    return True


# Where what a start removes from the user's git set-up is kept (by the git
# module, as it removes it): one shell command per removed thing that puts
# it back.
KEPT_FILE = "git-credential-helper.previous"
UNDO = "git config --global --unset-all credential.helper"


def _helper_values():
    """(scope, value) of each system and global credential.helper; None
    when git cannot tell."""
    try:
        done = subprocess.run(["git", "config", "--show-scope", "--get-all", "credential.helper"],
                              cwd=utils.CONFIG_DIR, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=10, start_new_session=True)
    except (OSError, subprocess.SubprocessError):
        return None
    if done.returncode not in (0, 1):  # 1: no value at all
        return None
    values = []
    for line in done.stdout.decode("utf-8", "replace").splitlines():
        scope, _, value = line.partition("\t")
        if scope in ("system", "global"):
            values.append((scope, value))
    return values


class _ThisThreadsLines:
    """Stands in for sys.stdout while one thread's printed lines are taken
    aside: that thread's writes are kept, every other thread's pass on."""

    def __init__(self, out):
        self._out = out
        self._thread = threading.get_ident()
        self._parts = []

    def write(self, text):
        if threading.get_ident() != self._thread:
            return self._out.write(text)
        self._parts.append(text)
        return len(text)

    def flush(self):
        if threading.get_ident() != self._thread:
            self._out.flush()

    def __getattr__(self, name):
        return getattr(self._out, name)

    def lines(self):
        return "".join(self._parts).splitlines()


def _printed_while(call):
    """call()'s result and the lines it printed on this thread."""
    original = sys.stdout
    # A server started with its output closed has None there: the other
    # threads' lines then go nowhere, as they would have.
    taken = _ThisThreadsLines(original if original is not None else io.StringIO())
    sys.stdout = taken
    try:
        return call(), taken.lines()
    finally:
        if sys.stdout is taken:
            sys.stdout = original


# The installation's lines that the start-up line sums up: (pattern, what
# it counts); a pattern with a group counts by the number it holds.
_SUMMED = (
    (re.compile(r"\[git\] removed stale insteadOf rule \("), "rules"),
    (re.compile(r"\[git\] stripped embedded token from "), "remotes"),
    (re.compile(r"\[git\] removed local \[credential\] override in "), "sections"),
    (re.compile(r"\[git\] cleared (\d+) stale github credential\(s\) from ~/\.git-credentials$"), "stored"),
    (re.compile(r"\[git\] cleared (\d+) stale github credential\(s\) from macOS Keychain$"), "keychain"),
)
# Its lines that say nothing the start-up line does not.
_SAID = ("[git] installed global credential helper: ", "[git] swept stale rules in ")


def _sum_up(lines):
    """Counts of what the installation's lines report removed, and the
    lines that are not summed up (warnings above all), to be shown as
    they are."""
    counts, others = dict.fromkeys(("rules", "remotes", "sections", "stored", "keychain"), 0), []
    for line in lines:
        for pattern, what in _SUMMED:
            found = pattern.match(line)
            if found:
                counts[what] += int(found.group(1)) if pattern.groups else 1
                break
        else:
            if not line.startswith(_SAID) and line.strip():
                others.append(line)
    return counts, others


def _describe_credential_change(before, after, counts):
    """The one start-up line on what the installation changed in the user's
    git set-up, where what it removed is kept and how to undo it."""
    kept = os.path.join(utils.CONFIG_DIR, KEPT_FILE)
    if before is None or after is None:
        return f"[host] git credential helper installed as the global credential.helper; to undo: {UNDO}"
    replaced = [(scope, value) for scope, value in before if (scope, value) not in after]
    if before == after and not any(counts.values()):
        return f"[host] git credential helper already installed (global credential.helper); to remove it: {UNDO}"
    changes = []
    if before != after:
        changes.append("the global credential.helper now runs Quillon's helper")
    if replaced:
        scopes = "/".join(sorted({scope for scope, _ in replaced}))
        changes.append(f"{len(replaced)} earlier {scopes} credential.helper value(s) removed")
    for what, text in (("rules", "GitHub url.*.insteadOf rule(s) carrying a token removed"),
                       ("stored", "GitHub credential line(s) removed from ~/.git-credentials"),
                       ("remotes", "token(s) removed from the remote URLs of workspace repositories"),
                       ("sections", "local [credential] section(s) removed from workspace repositories"),
                       ("keychain", "GitHub password(s) deleted from the macOS Keychain (not kept)")):
        if counts[what]:
            changes.append(f"{counts[what]} {text}")
    undo = [UNDO] if before != after else []
    if replaced or counts["rules"] or counts["stored"] or counts["remotes"] or counts["sections"]:
        changes.append(f"what was removed is kept in {kept}, each line a command that puts one thing back")
        undo.append("run the lines of that file you want back")
    if undo:
        changes.append("to undo: " + ", then ".join(undo))
    return "[host] git set-up changed: " + "; ".join(changes)


def _install_credential_helper():
    git = sys.modules.get("routes.git")
    install = getattr(git, "_install_git_credential_helper", None)
    if install is None:
        return
    before = _helper_values()
    try:
        installed, lines = _printed_while(install)
    except Exception as e:  # noqa: BLE001
        _report(f"[host] git credential helper installation failed: {e}")
        return
    counts, others = _sum_up(lines)
    for line in others:
        _report(line)
    if installed is False:
        return  # the installation said why
    _report(_describe_credential_change(before, _helper_values(), counts))


# The messaging network's client SDK, under the names the bridge imports it by.
MIREL_SDK_NAMES = ("mirel", "mirelSDK", "mirel_sdk")
BRIDGE_OFF = ("[host] messaging bridge off: it is optional and needs the messaging network's SDK "
              "(the mirelSDK package), which is not installed; to turn it on, install it into "
              "this server's Python environment and restart the server")


def _start_bridge():
    bridge = sys.modules.get("mirel_bridge")
    if bridge is None or not hasattr(bridge, "get_service"):
        return
    if not any(_installed(name) for name in MIREL_SDK_NAMES):
        # One line at each start instead of the bridge's report of every
        # import it tried: without the SDK there is nothing to start.
        _report(BRIDGE_OFF)
        return

    def run():
        try:
            try:
                url = utils.load_config().get("mirel_server_url")
            except Exception:  # noqa: BLE001 - an unreadable config means the default network
                url = None
            service = bridge.get_service()
            result = service.start_background(url) if isinstance(url, str) and url else service.start_background()
            if isinstance(result, dict) and result.get("status") == "error":
                _report(f"[host] messaging bridge not started: {result.get('error')}")
        except Exception as e:  # noqa: BLE001
            _report(f"[host] messaging bridge start failed: {type(e).__name__}: {e}")

    threading.Thread(target=run, name="mirel-bridge-start", daemon=True).start()


def _port_free(host, port):
    """Whether a listener could bind host:port now (with SO_REUSEADDR, like the server's)."""
    try:
        # The family the listener takes (a name such as localhost may
        # resolve to ::1 first while the listener takes 127.0.0.1).
        family, _, _, _, address = socket.getaddrinfo(
            host or None, port, utils.listen_family(host or ""), socket.SOCK_STREAM, 0,
            socket.AI_PASSIVE)[0]
    except OSError:
        return True  # make_server reports it
    with socket.socket(family, socket.SOCK_STREAM) as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(address)
        except OSError as e:
            return e.errno != errno.EADDRINUSE
    return True


def _json_answer(handler, status, message):
    """Answers `message` as the API's JSON error from the request handler
    itself (the request never reached the application) and ends the
    connection."""
    import json as json_module
    body = json_module.dumps({"error": message}).encode()
    try:
        handler.send_response(status)
        handler.send_header("Content-Type", "application/json")
        handler.send_header("Content-Length", str(len(body)))
        handler.send_header("Connection", "close")
        handler.end_headers()
        handler.wfile.write(body)
        handler.wfile.flush()
    except OSError:
        pass  # the client went away
    handler.close_connection = True


def _seconds(value, default):
    """A time limit in seconds; one that is not a number counts as unset."""
    try:
        return max(0.0, float(value))
    except (TypeError, ValueError):
        return default


class _Deadlines:
    """The deadlines of the connections being served, kept by one thread: past
    its deadline a connection's reading side is shut down, so the read under
    way ends at once, and the connection is marked, so its handler answers
    408. Arming and disarming take a lock and no system call, so a request
    pays nothing for the limits (the socket keeps the one idle timeout it
    was given); the thread looks a few times a second while connections are
    open and sleeps while none is."""

    def __init__(self):
        self._cond = threading.Condition(threading.Lock())
        self._open = set()
        self._asleep = True
        self._started = False

    def opened(self, handler):
        handler._deadline, handler._kind, handler._expired = None, None, None
        with self._cond:
            self._open.add(handler)
            if not self._started:
                self._started = True
                threading.Thread(target=self._run, name="quillon-request-deadlines", daemon=True).start()
            if self._asleep:
                self._asleep = False
                self._cond.notify()

    def closed(self, handler):
        with self._cond:
            self._open.discard(handler)

    def arm(self, handler, seconds, kind):
        deadline = time.monotonic() + _seconds(seconds, 30.0)
        with self._cond:
            handler._deadline, handler._kind, handler._expired = deadline, kind, None

    def disarm(self, handler):
        """What passed its deadline ("head", "body"), or None."""
        with self._cond:
            handler._deadline = None
            return handler._expired

    @staticmethod
    def _period():
        shortest = min(_seconds(utils.REQUEST_HEAD_SECONDS, 30.0), _seconds(utils.REQUEST_BODY_SECONDS, 60.0))
        return min(1.0, max(0.01, shortest / 10))

    def _run(self):
        while True:
            with self._cond:
                while not self._open:
                    self._asleep = True
                    self._cond.wait()
                now = time.monotonic()
                due = [h for h in self._open if h._deadline is not None and h._deadline <= now]
                for handler in due:
                    handler._expired, handler._deadline = handler._kind, None
            for handler in due:
                try:
                    handler.connection.shutdown(socket.SHUT_RD)
                except OSError:
                    pass  # closed meanwhile
            time.sleep(self._period())


def _head_late():
    return f"Request head not received within {utils.REQUEST_HEAD_SECONDS:g} seconds"


def _body_late():
    return f"Request body not received within {utils.REQUEST_BODY_SECONDS:g} seconds"


def _body_silent():
    return f"Request body: nothing received for {utils.REQUEST_IDLE_SECONDS:g} seconds"


class _ChainedInput(io.RawIOBase):
    """The body read ahead, then the rest of the stream."""

    def __init__(self, head, rest):
        self._head, self._rest = io.BytesIO(head), rest

    def readable(self):
        return True

    def readinto(self, buf):
        got = self._head.readinto(buf)
        if got:
            return got
        return self._rest.readinto(buf) if self._rest is not None else 0


# After a 413, the pause in the client's sending that ends its connection.
_REFUSED_BODY_PAUSE_SECONDS = 0.25

# Requests answered since the start (the memory trimming reads it).
_answered = [0]


class _AccessLine:
    """The line each answered request adds to standard error (the server
    log): werkzeug's, text for text, written there at once rather than
    through `logging`, whose record, handler and locks cost a request more
    than the rest of the line. Only while werkzeug's logger is as werkzeug
    left it (no handler but its own on standard error, none above it, no
    filter, the level letting its lines through): otherwise werkzeug writes
    it."""

    # A path that werkzeug's URI-to-IRI step gives back unchanged: printable
    # ASCII without escapes or a fragment, one leading slash, and not ending
    # in the "?" of an empty query (which the step drops).
    _PLAIN_PATH = re.compile(r'/(?!/)[!"$&-~]*')

    def __init__(self):
        import logging
        from werkzeug import _internal, serving
        from werkzeug.urls import uri_to_iri
        self._logging = logging
        self._logger = logging.getLogger("werkzeug")
        self._root = logging.getLogger()
        self._werkzeug = _internal
        self._style = serving._ansi_style
        self._uri_to_iri = uri_to_iri
        self._lock = threading.Lock()
        try:
            import colorama  # noqa: F401  werkzeug's handler then strips the colours it adds
            self._own_handler = False
        except ImportError:
            self._own_handler = True

    def _as_werkzeug_left_it(self):
        logger = self._logger
        if not self._own_handler or self._root.handlers or not logger.isEnabledFor(self._logging.INFO):
            return False
        handlers = logger.handlers
        if logger.filters:
            return False
        if not handlers:
            # werkzeug adds its handler at its first line only: one its
            # owner removed afterwards is not put back, and the line is lost.
            return self._werkzeug._logger is None
        return (len(handlers) == 1 and type(handlers[0]) is self._werkzeug._ColorStreamHandler
                and handlers[0].stream is sys.stderr and not handlers[0].filters
                and handlers[0].level <= self._logging.INFO and handlers[0].formatter is None)

    def write(self, handler, code, size):
        """Writes `handler`'s access line; False when werkzeug should."""
        if not self._as_werkzeug_left_it():
            return False
        try:
            path = handler.path
            if not (self._PLAIN_PATH.fullmatch(path) and not path.endswith("?")):
                path = self._uri_to_iri(path)
            msg = f"{handler.command} {path} {handler.request_version}"
        except AttributeError:  # no path: the request line was bad
            msg = handler.requestline
        msg = msg.translate(handler._control_char_table)
        code = str(code)
        if code[0] == "1":
            msg = self._style(msg, "bold")
        elif code == "200":
            pass
        elif code == "304":
            msg = self._style(msg, "cyan")
        elif code[0] == "3":
            msg = self._style(msg, "green")
        elif code == "404":
            msg = self._style(msg, "yellow")
        elif code[0] == "4":
            msg = self._style(msg, "bold", "red")
        else:
            msg = self._style(msg, "bold", "magenta")
        line = f'{handler.address_string()} - - [{handler.log_date_time_string()}] "{msg}" {code} {size}\n'
        stream = sys.stderr
        if stream is None:
            return True
        with self._lock:
            try:
                stream.write(line)
                stream.flush()
            except (OSError, ValueError):
                pass  # a log that cannot be written does not fail the request
        return True


def _log_date_text(handler, second):
    """http.server's access-line time (local time, to the second) of `second`."""
    year, month, day, hh, mm, ss, _, _, _ = time.localtime(second)
    return "%02d/%3s/%04d %02d:%02d:%02d" % (day, handler.monthname[month], year, hh, mm, ss)


def _request_handler():
    """werkzeug's request handler with time limits on reading a request and
    a check of its length: a head or a body that stops coming is answered
    408, a Content-Length that is not one whole number and a bad chunk size
    400, all in JSON before the application runs."""
    from werkzeug.serving import DechunkedInput, WSGIRequestHandler

    deadlines = _Deadlines()
    access_line = _AccessLine()

    class RequestHandler(WSGIRequestHandler):
        # The two clock texts of every answer (its Date header, its access
        # line) change once a second: each is made once for its second.
        _date = (None, "")
        _log_date = (None, "")

        def date_time_string(self, timestamp=None):
            if timestamp is not None:
                return super().date_time_string(timestamp)
            second = int(time.time())
            made = RequestHandler._date
            if made[0] != second:
                made = RequestHandler._date = (second, super().date_time_string(second))
            return made[1]

        def log_date_time_string(self):
            second = int(time.time())
            made = RequestHandler._log_date
            if made[0] != second:
                made = RequestHandler._log_date = (second, _log_date_text(self, second))
            return made[1]

        def log_request(self, code="-", size="-"):
            if not access_line.write(self, code, size):
                super().log_request(code, size)

        def setup(self):
            # Read when each connection starts, so a test may set it.
            self.timeout = float(utils.REQUEST_IDLE_SECONDS)
            super().setup()
            deadlines.opened(self)

        def finish(self):
            deadlines.closed(self)
            super().finish()

        def send_response(self, code, message=None):
            if code == 413:
                # The body past the limit is left unread. Once the reply is
                # out, werkzeug drains what the client sends (so that it
                # reads the reply rather than a reset), and the connection
                # closes as soon as the client pauses, not at the idle limit.
                try:
                    self.connection.settimeout(_REFUSED_BODY_PAUSE_SECONDS)
                except OSError:
                    pass
            super().send_response(code, message)

        def handle_one_request(self):
            deadlines.arm(self, utils.REQUEST_HEAD_SECONDS, "head")
            try:
                super().handle_one_request()
            finally:
                deadlines.disarm(self)

        def parse_request(self):
            if self._expired is None:
                ok = super().parse_request()  # reads the headers
                if deadlines.disarm(self) is None:
                    return ok
            # The head was cut short by its deadline: nothing of it is used.
            self.requestline = self.raw_requestline.decode("latin-1", "replace").rstrip("\r\n")
            self.request_version, self.command = "HTTP/1.1", ""
            _json_answer(self, 408, _head_late())
            return False

        def run_wsgi(self):
            _answered[0] += 1
            self._early = None
            lengths = self.headers.get_all("Content-Length") or []
            chunked = self.headers.get("Transfer-Encoding", "").strip().lower() == "chunked"
            if len(lengths) > 1:
                return _json_answer(self, 400, "Content-Length given more than once")
            length = None
            if lengths and not chunked:
                text = lengths[0].strip()
                if not (text.isascii() and text.isdigit()):
                    return _json_answer(self, 400, f"Content-Length must be a whole number of bytes, not {text!r}")
                if len(text.lstrip("0")) > 18:
                    # Past any limit, and past what int() converts (4300
                    # digits) or werkzeug reads (it takes such a length for 0).
                    return _json_answer(self, 413, f"Request body too large: {len(text)} digits of Content-Length")
                length = int(text)
            limit = self.server.app.config.get("MAX_CONTENT_LENGTH") or utils.REQUEST_BODY_LIMIT
            if chunked or (length and length <= limit):
                # http.server has said "100 Continue" already: werkzeug
                # would say it a second time.
                del self.headers["Expect"]
                stream = io.BufferedReader(DechunkedInput(self.rfile)) if chunked else self.rfile
                deadlines.arm(self, utils.REQUEST_BODY_SECONDS, "body")
                try:
                    head = stream.read(limit + 1 if chunked else length)
                except TimeoutError:
                    late = deadlines.disarm(self)
                    return _json_answer(self, 408, _body_late() if late else _body_silent())
                except OSError as e:
                    if deadlines.disarm(self):
                        return _json_answer(self, 408, _body_late())
                    if isinstance(e, ConnectionError):
                        return None
                    return _json_answer(self, 400, f"Request body: {e}")
                # The rest (a route reading past the limit) has the idle limit only.
                if deadlines.disarm(self):
                    return _json_answer(self, 408, _body_late())
                self._early = (head, stream if chunked else None)
            return super().run_wsgi()

        def make_environ(self):
            environ = super().make_environ()
            if self._early is not None:
                head, rest = self._early
                environ["wsgi.input"] = io.BufferedReader(_ChainedInput(head, rest)) if rest else io.BytesIO(head)
            return environ

    return RequestHandler


# A connection past utils.CONNECTION_LIMIT, once answered, is kept open a
# moment (so the client reads the answer before the close): at most this
# many, each closed at the next refusal a second later or when more come.
_REFUSED_KEPT = 64


# A connection thread left without a connection this long ends.
CONNECTION_THREAD_IDLE_SECONDS = 5.0


class _ConnectionThreads:
    """The threads that serve connections. Each is kept once its connection
    ends and takes the next one: starting a thread per connection costs the
    accepting thread, which holds the interpreter lock meanwhile, a thread's
    creation and a wait for its start at every connection. A thread is
    started only when none waits, so there are about as many as connections
    were served at once at the busiest (at most utils.CONNECTION_LIMIT and
    those just finishing); one idle for CONNECTION_THREAD_IDLE_SECONDS ends.
    The thread that became idle last takes the next connection: under light
    steady traffic one thread serves it all and the spare ones reach their
    idle end (first come, first served would wake each in turn and keep
    every one of them)."""

    class _Waiter:
        __slots__ = ("ready", "handed")

        def __init__(self):
            self.ready = threading.Event()
            self.handed = None

    def __init__(self, serve):
        self._serve = serve
        self._lock = threading.Lock()
        self._waiting = []  # idle threads' waiters, the most recently idle last

    @property
    def _idle(self):
        """Waiting threads that no connection was handed to yet."""
        with self._lock:
            return len(self._waiting)

    def serve(self, request, client_address):
        with self._lock:
            if self._waiting:
                waiter = self._waiting.pop()
                waiter.handed = (request, client_address)
                waiter.ready.set()
                return
        threading.Thread(target=self._run, args=(request, client_address), name="quillon-connection",
                         daemon=True).start()

    def _run(self, request, client_address):
        waiter = self._Waiter()
        while True:
            self._serve(request, client_address)
            request = client_address = None
            waiter.ready.clear()
            waiter.handed = None
            with self._lock:
                self._waiting.append(waiter)
            waiter.ready.wait(_seconds(CONNECTION_THREAD_IDLE_SECONDS, 5.0))
            with self._lock:
                if waiter.handed is None:
                    # Nothing came: this thread ends (still listed, as
                    # none handed it a connection under the lock).
                    self._waiting.remove(waiter)
                    return
            request, client_address = waiter.handed


def _limit_connections(server):
    """Caps the connections `server` serves at once at
    utils.CONNECTION_LIMIT: one more is answered 503 with a JSON error from
    the accepting thread, without a thread of its own, and closed."""
    import collections
    import json as json_module

    lock = threading.Lock()
    serving = [0]
    refused = collections.deque()
    serve = server.process_request_thread

    def process_request_thread(request, client_address):
        try:
            serve(request, client_address)
        finally:
            with lock:
                serving[0] -= 1

    start_thread = _ConnectionThreads(process_request_thread).serve

    def process_request(request, client_address):
        with lock:
            busy = serving[0] >= int(utils.CONNECTION_LIMIT)
            if not busy:
                serving[0] += 1
        if not busy:
            try:
                start_thread(request, client_address)
            except BaseException:
                with lock:
                    serving[0] -= 1
                raise
            return
        limit = int(utils.CONNECTION_LIMIT)
        body = json_module.dumps({"error": f"Server busy: it serves at most {limit} connections at once; "
                                           "try again shortly"}).encode()
        answer = (b"HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
                  b"Retry-After: 1\r\nConnection: close\r\n"
                  + f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
        try:
            request.setblocking(False)
            try:
                request.recv(65536)  # what came already, so the close resets nothing
            except OSError:
                pass
            request.send(answer)  # a new socket's buffer takes it whole
            request.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        refused.append((time.monotonic(), request))
        while refused and (len(refused) > _REFUSED_KEPT or refused[0][0] < time.monotonic() - 1):
            server.close_request(refused.popleft()[1])

    server.process_request = process_request
    return server


def _make_server(app, attempts=20):
    from werkzeug.serving import make_server
    # A restarted server may start while the old process still holds the port,
    # and werkzeug ends the process on a port in use: wait for it first.
    for _ in range(attempts - 1):
        if _port_free(utils.HOST, utils.PORT):
            break
        time.sleep(0.5)
    server = make_server(utils.HOST, utils.PORT, app, threaded=True, request_handler=_request_handler())
    return _limit_connections(server)


# The start-up work waits for the first answered request (the browser that
# opened the IDE), or this many seconds, so it does not compete with it.
AFTER_LISTEN_WAIT = 1.0


def _after_listen(first_answer):
    """What can wait until the server answers: the libraries, the messaging
    bridge and the git credential helper's installation (git processes for
    the global set-up and for every repository of the workspace)."""
    first_answer.wait(AFTER_LISTEN_WAIT)
    try:
        _load_libraries()
        _start_bridge()
        _install_credential_helper()
    except Exception as e:  # noqa: BLE001 - the server keeps serving
        _report(f"[host] start-up work failed: {type(e).__name__}: {e}")


def _version():
    """The package's version: host/pyproject.toml's in a checkout, the
    installed distribution's otherwise."""
    try:
        with open(os.path.join(SERVER_DIR, "pyproject.toml"), "rb") as fh:
            return str(tomllib.load(fh)["tool"]["quillon"]["version"])
    except (OSError, ValueError, KeyError, TypeError):
        pass
    try:
        return importlib.metadata.version("quillon")
    except importlib.metadata.PackageNotFoundError:
        return "unknown"


HELP = """\
Starts the Quillon server: the IDE's JSON API (and a start page) on
http://127.0.0.1:12345, serving the projects of the workspace folder.

environment:
  QUILLON_PORT       the port to listen on, 1 to 65535 (12345)
  QUILLON_HOST       the address to listen on (127.0.0.1); the API runs code
                     and git as you
  QUILLON_WORKSPACE  the workspace folder, an absolute path other than /
                     (~/quillon-workspace, created)
  HOME               ~/.quillon holds the configuration, the server log and
                     the messaging identity

A setting that is not valid ends the server with status 2 and its message,
before anything is made. SIGTERM and SIGHUP stop the server as Ctrl-C does
(its programs and notebook kernels too), with status 0, within 3 seconds;
a second signal meanwhile changes nothing.

Each start also changes your git set-up, once the server listens: Quillon's
credential helper becomes git's only global credential.helper (earlier
global and system ones are removed), and GitHub credentials that would be
used instead of it are removed: url.*.insteadOf rules carrying a token
(global, and in each repository directly inside the workspace), GitHub
lines of ~/.git-credentials, tokens in those repositories' remote URLs and
their local [credential] sections (and on macOS GitHub's Keychain
passwords). What is removed is kept in
~/.quillon/git-credential-helper.previous, one command per line that puts
it back where it stood, newest first (the Keychain's excepted). To undo:
git config --global --unset-all credential.helper, then run the lines of
that file you want back (sh on the file puts back all; twice is safe).
"""


def _parse_arguments(argv):
    """--help and --version print and end the process (status 0); any
    other argument prints the usage and ends it with status 2. Either way
    before anything is touched."""
    parser = argparse.ArgumentParser(description=HELP, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version", version=f"%(prog)s {_version()}")
    parser.parse_args(argv)
    return parser


def _refuse_bad_settings(parser):
    """A setting of the environment that is not valid ends the process
    with its message and status 2, as a bad option does, before the server
    serves anything; none is replaced by a default behind the user's back."""
    problems = utils.SETTING_PROBLEMS
    if problems:
        parser.exit(2, "".join(f"{parser.prog}: error: {problem}\n" for problem in problems))


class _Stop(BaseException):
    """Raised in the main thread by SIGTERM or SIGHUP: the server ends as it
    does on Ctrl-C."""


# The signals that end the server.
_ENDING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def _ignore_while_ending(*_):
    """What the ending signals do once the server is ending: nothing."""


def _disarm_ending_signals():
    """From the first ending signal on, a second one (Ctrl-C pressed again,
    a service manager's SIGTERM after Ctrl-C) changes nothing: the exit
    hooks (the children, the bridge's reply streams) run to their end.
    A handler that does nothing, not SIG_IGN, which children started from
    here on (a restart's new server) would inherit across exec."""
    for sig in _ENDING_SIGNALS:
        try:
            if signal.getsignal(sig) is not signal.SIG_IGN:
                signal.signal(sig, _ignore_while_ending)
        except (ValueError, OSError):
            pass  # not the main thread


def _stop_on_signal(signum, _frame):
    _disarm_ending_signals()
    if signum == signal.SIGINT:
        raise KeyboardInterrupt
    raise _Stop(signum)


def _stop_like_ctrl_c():
    """Service managers, containers and `kill PID` send SIGTERM, a closed
    terminal SIGHUP: both end the server the way Ctrl-C does (the interpreter's
    exit hooks stop the notebook kernels, the user's programs and the core's
    children, and end the messaging bridge's open reply streams), with status
    0. A handler, not the default action, which would end the process at once
    and leave the programs running. A signal the server was started with
    ignored (`nohup`) stays ignored."""
    for sig in _ENDING_SIGNALS:
        if signal.getsignal(sig) is not signal.SIG_IGN:
            signal.signal(sig, _stop_on_signal)


def _libc():
    """The C library when it is glibc (mallopt and malloc_trim), else None."""
    if not sys.platform.startswith("linux"):
        return None
    import ctypes
    try:
        libc = ctypes.CDLL(None)
        libc.mallopt, libc.malloc_trim  # noqa: B018 - glibc's, absent from musl's
    except (OSError, AttributeError):
        return None
    return libc


def _limit_malloc_arenas(libc):
    """Fewer arenas (before any thread starts, when the limit is still
    open): threads that come and go no longer leave their own arena's
    freed memory spread out where it is not returned."""
    M_ARENA_MAX = -8
    arenas = utils._setting(utils.MALLOC_ARENAS, 2)
    if libc is not None and arenas > 0:
        libc.mallopt(M_ARENA_MAX, arenas)


def _trim_memory_after_load(app, libc):
    """Asks the C library to give its free memory back every
    MEMORY_TRIM_SECONDS in which requests were answered (once more after
    the last of a burst); an idle server is left alone."""
    if libc is None:
        return
    # Counted by the request handler (no hook of the application's per request).
    answered = _answered

    def run():
        trimmed = 0
        while True:
            time.sleep(max(1.0, float(utils.MEMORY_TRIM_SECONDS)))
            if answered[0] != trimmed:
                trimmed = answered[0]
                libc.malloc_trim(0)  # ctypes lets the GIL go meanwhile

    threading.Thread(target=run, name="quillon-memory-trim", daemon=True).start()


def main(argv=None):
    parser = _parse_arguments(sys.argv[1:] if argv is None else argv)
    _refuse_bad_settings(parser)
    _stop_like_ctrl_c()
    try:
        _serve()
    except (KeyboardInterrupt, _Stop):
        pass
    finally:
        _disarm_ending_signals()


def _lighten_log_records():
    """An access line werkzeug writes itself (_AccessLine leaves it to
    werkzeug once its logger was changed) goes through `logging`, as every
    other line does. No handler of this server shows where a record was
    made, nor the process, thread or task that made it (the lines are the
    messages alone), so none of that is looked up for each record: the
    switches the logging documentation gives for it."""
    import logging
    logging._srcfile = None
    logging.logThreads = False
    logging.logProcesses = False
    logging.logMultiprocessing = False
    logging.logAsyncioTasks = False


def _serve():
    # No cycle collection while the modules load and the routes register
    # (run_server.py stops it even before Flask is imported): what they make
    # lives as long as the server. Frozen afterwards, it is not scanned again.
    gc.disable()
    utils.start_server_log()
    libc = _libc()
    _limit_malloc_arenas(libc)
    app = create_app()
    if _refuse_without_modules(app):
        sys.exit(1)
    _report_missing_modules(app)
    _trim_memory_after_load(app, libc)
    server = _make_server(app)
    # An IPv6 address goes in brackets, as a URL needs it.
    shown = f"[{utils.HOST}]" if ":" in utils.HOST else utils.HOST
    _report(f"Quillon server ready on http://{shown}:{utils.PORT}")
    gc.freeze()
    gc.enable()
    _lighten_log_records()
    first_answer = threading.Event()
    # Looked at after every request for the life of the server: once set, a
    # read of the flag (setting it takes a lock and wakes its waiters).
    app.teardown_request(lambda _error: first_answer.is_set() or first_answer.set())
    threading.Thread(target=_after_listen, args=(first_answer,), name="quillon-after-listen", daemon=True).start()
    try:
        server.serve_forever()
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
