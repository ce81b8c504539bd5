"""Quillon host server: builds the Flask application, loads the route modules
that are installed and serves the API.

Run directly (``python quillon_server.py``); the restart route starts a new
server exactly that way.
"""
import errno
import importlib
import importlib.util
import ipaddress
import os
import socket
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
# Libraries used by other modules; loaded up front so a broken build shows at start.
LIBRARY_MODULES = ("routes.symbol_atlas", "routes.history_trim", "mirel_bridge")


def _report(message):
    utils.log_write(message)
    # One write per line: the bridge's start thread reports while the main
    # thread announces readiness, and print's separate newline write would
    # let the two lines run into one.
    sys.stdout.write(message + "\n")
    sys.stdout.flush()


def _import_optional(name):
    """Import a module when it is installed; failures are reported, never fatal."""
    try:
        if importlib.util.find_spec(name) is None:
            return None
        return importlib.import_module(name)
    except Exception as e:  # noqa: BLE001 - one broken module must not stop the server
        _report(f"[host] failed to load {name}: {type(e).__name__}: {e}")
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
    """A foreign Origin, a browser's "Sec-Fetch-Site: cross-site", or a
    foreign Referer (a plain cross-site GET carries no Origin)."""
    own = f"{request.scheme}://{host}".lower()
    origin = request.headers.get("Origin")
    if origin is not None and origin.lower() != own:
        return True
    if (request.headers.get("Sec-Fetch-Site") or "").strip().lower() == "cross-site":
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


def create_app():
    app = Flask(__name__, static_folder=os.path.join(SERVER_DIR, "static"))
    app.json.sort_keys = False  # replies keep the member order their handlers build
    app.before_request(_refuse_foreign_request)

    @app.get("/")
    def index():
        return send_from_directory(app.static_folder, "index.html")

    for name in BLUEPRINT_MODULES:
        module = _import_optional(name)
        if module is None:
            continue
        bp = getattr(module, "bp", None)
        if bp is None:
            _report(f"[host] {name} has no blueprint `bp`")
            continue
        try:
            app.register_blueprint(bp)
        except Exception as e:  # noqa: BLE001
            _report(f"[host] failed to register {name}: {type(e).__name__}: {e}")
    for name in LIBRARY_MODULES:
        _import_optional(name)
    return app


def _install_credential_helper():
    git = sys.modules.get("routes.git")
    install = getattr(git, "_install_git_credential_helper", None)
    if install is None:
        return
    try:
        install()
    except Exception as e:  # noqa: BLE001
        _report(f"[host] git credential helper installation failed: {e}")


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


def main():
    app = create_app()
    _install_credential_helper()
    _start_bridge()
    server = _make_server(app)
    _report(f"Quillon server ready on http://{utils.HOST}:{utils.PORT}")
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
