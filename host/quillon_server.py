"""Quillon host server: builds the Flask application, loads the route modules
that are installed and serves the API.

Run directly (``python quillon_server.py``); the restart route starts a new
server exactly that way.
"""
import errno
import gc
import importlib
import importlib.util
import ipaddress
import os
import socket
import subprocess
import sys
import threading
import time

SERVER_DIR = os.path.dirname(os.path.abspath(__file__))
if sys.path[:1] != [SERVER_DIR]:
    # `utils`, `routes` and `mirel_bridge` import as top-level modules.
    sys.path.insert(0, SERVER_DIR)

from flask import Flask, jsonify, request, send_from_directory  # noqa: E402

import utils  # noqa: E402

# Route modules, registered in this order; each contributes its blueprint `bp`.
BLUEPRINT_MODULES = (
    "routes.git", "routes.run", "routes.notebook",
    "routes.venv", "routes.mirel", "routes.host_console",
)
# Libraries used by other modules; loaded right after the server listens (the
# routes import them when they run), so a broken build still shows at start.
LIBRARY_MODULES = ("routes.symbol_atlas", "routes.history_trim", "mirel_bridge")

# How the feature modules come to be, for a server that finds none of them.
BUILD_HINT = ("build them in a source checkout with `make setup` (they are written into host/routes/), "
              "or build the wheel as the README says: "
              "QUILLON_CYTHON_BUILD=1 pip wheel --no-build-isolation --no-deps -w dist ./host "
              "(a package built without QUILLON_CYTHON_BUILD=1 holds none)")


def _report(message):
    utils.report(message)


def _import_optional(name, failed=None):
    """Import a module when it is installed; failures are reported (and
    their names added to `failed`), never fatal."""
    try:
        if importlib.util.find_spec(name) is None:
            return None
        return importlib.import_module(name)
    except Exception as e:  # noqa: BLE001 - one broken module must not stop the server
        _report(f"[host] failed to load {name}: {type(e).__name__}: {e}")
        if failed is not None:
            failed.append(name)
        return None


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


def create_app():
    app = Flask(__name__, static_folder=os.path.join(SERVER_DIR, "static"))
    app.json.sort_keys = False  # replies keep the member order their handlers build
    app.config["MAX_CONTENT_LENGTH"] = utils.REQUEST_BODY_LIMIT
    app.register_error_handler(413, _body_too_large)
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
        _import_optional(name)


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


# Where the credential.helper values that the installation replaced are
# kept for the user (they may hold whatever a helper command holds, so only
# in the private configuration folder, never in the log).
PREVIOUS_HELPERS = "git-credential-helper.previous"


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


def _github_credential_lines():
    """How many entries of git's credential store are GitHub's (only counted:
    the store holds passwords)."""
    try:
        with open(os.path.expanduser("~/.git-credentials"), "rb") as fh:
            return sum(1 for line in fh if b"@github.com" in line)
    except OSError:
        return 0


def _describe_credential_change(before, after, swept):
    """The one start-up line on what the installation changed in the user's
    git set-up, and how to undo it."""
    undo = "git config --global --unset-all credential.helper"
    if before is None or after is None:
        return f"[host] git credential helper installed as the global credential.helper; to undo: {undo}"
    replaced = [(scope, value) for scope, value in before if (scope, value) not in after]
    if not replaced and not swept and before == after:
        return f"[host] git credential helper already installed (global credential.helper); to remove it: {undo}"
    changes = ["the global credential.helper now runs Quillon's helper"]
    if replaced:
        kept = os.path.join(utils.CONFIG_DIR, PREVIOUS_HELPERS)
        try:
            fd = os.open(kept, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o600)
            with open(fd, "w", encoding="utf-8") as fh:
                fh.writelines(f"{scope}\t{value}\n" for scope, value in replaced)
            where = f"listed in {kept}"
        except OSError as e:
            where = f"not saved: {e}"
        scopes = sorted({scope for scope, _ in replaced})
        changes.append(f"{len(replaced)} earlier {'/'.join(scopes)} credential.helper value(s) removed ({where})")
    if swept:
        changes.append(f"{swept} GitHub credential line(s) removed from ~/.git-credentials "
                       "(the helper answers for GitHub now)")
    hint = f"to undo: {undo}" + (", then add back the listed value(s) with git config --global --add "
                                  "credential.helper VALUE" if replaced else "")
    return "[host] git set-up changed: " + "; ".join(changes) + "; " + hint


def _install_credential_helper():
    git = sys.modules.get("routes.git")
    install = getattr(git, "_install_git_credential_helper", None)
    if install is None:
        return
    before, lines_before = _helper_values(), _github_credential_lines()
    try:
        installed = install()
    except Exception as e:  # noqa: BLE001
        _report(f"[host] git credential helper installation failed: {e}")
        return
    if installed is False:
        return  # the installation said why
    swept = max(0, lines_before - _github_credential_lines())
    _report(_describe_credential_change(before, _helper_values(), swept))


def _start_bridge():
    bridge = sys.modules.get("mirel_bridge")
    if bridge is None or not hasattr(bridge, "get_service"):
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
        family, _, _, _, address = socket.getaddrinfo(
            host or None, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE)[0]
    except OSError:
        return True  # make_server reports it
    with socket.socket(family, socket.SOCK_STREAM) as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(address)
        except OSError as e:
            return e.errno != errno.EADDRINUSE
    return True


def _make_server(app, attempts=20):
    from werkzeug.serving import make_server
    # A restarted server may start while the old process still holds the port,
    # and werkzeug ends the process on a port in use: wait for it first.
    for _ in range(attempts - 1):
        if _port_free(utils.HOST, utils.PORT):
            break
        time.sleep(0.5)
    return make_server(utils.HOST, utils.PORT, app, threaded=True)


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


def main():
    # No cycle collection while the modules load and the routes register
    # (run_server.py stops it even before Flask is imported): what they make
    # lives as long as the server. Frozen afterwards, it is not scanned again.
    gc.disable()
    app = create_app()
    if _refuse_without_modules(app):
        sys.exit(1)
    server = _make_server(app)
    _report(f"Quillon server ready on http://{utils.HOST}:{utils.PORT}")
    gc.freeze()
    gc.enable()
    first_answer = threading.Event()
    app.teardown_request(lambda _error: first_answer.set())
    threading.Thread(target=_after_listen, args=(first_answer,), name="quillon-after-listen", daemon=True).start()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
