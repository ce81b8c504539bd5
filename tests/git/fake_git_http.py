"""A git server on 127.0.0.1 for clone tests: git's dumb HTTP protocol, that
is the static files of bare repositories (after `git update-server-info`)
served by http.server from a thread, optionally behind Basic authentication.

    with FakeGitHttp(root, user="u", password="p") as server:
        url = server.url("proj.git", credentials="u:p")

Every request is recorded as (path, Authorization header or None); a
method the server does not serve (POST, WebDAV's PROPFIND) is recorded too
and answered 405.

    with FakeGitHttp(root, user="u", password="p") as second, Redirector(second) as first:
        url = first.url("proj.git")   # every request answered 302 to `second`
"""
import base64
import functools
import http.server
import os
import pathlib
import socket
import subprocess
import threading

from tests.repo_helpers import git, make_repo


def make_bare(root, name="proj.git", files=None):
    """A bare repository `root/name` holding one commit on main, ready to be
    served: its server info is up to date."""
    root = pathlib.Path(root)
    work = make_repo(root / (name + ".work"), files)
    bare = root / name
    git(root, "clone", "-q", "--bare", str(work), str(bare))
    git(bare, "update-server-info")
    return bare


class _Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, server_state, **kwargs):
        self._state = server_state
        super().__init__(*args, **kwargs)

    def do_GET(self):  # noqa: N802 - http.server's naming
        auth = self.headers.get("Authorization")
        self._state.requests.append((self.path, auth))
        expected = self._state.expected_auth
        if expected is not None and auth != expected:
            self.send_response(401)
            self.send_header("WWW-Authenticate", 'Basic realm="git"')
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        super().do_GET()

    do_HEAD = do_GET

    def __getattr__(self, name):
        # Any other method: recorded, then refused.
        if not name.startswith("do_"):
            raise AttributeError(name)

        def refuse():
            self._state.requests.append((self.path, self.headers.get("Authorization")))
            self.send_response(405)
            self.send_header("Content-Length", "0")
            self.end_headers()
        return refuse

    def log_message(self, *args):
        pass


class _Redirect(http.server.BaseHTTPRequestHandler):
    def __init__(self, *args, server_state, **kwargs):
        self._state = server_state
        super().__init__(*args, **kwargs)

    def __getattr__(self, name):
        # Every method: recorded, then sent on to the same path at the target.
        if not name.startswith("do_"):
            raise AttributeError(name)

        def redirect():
            auth = self.headers.get("Authorization")
            self._state.requests.append((self.path, auth))
            if self._state.expected_auth is not None and auth != self._state.expected_auth:
                self.send_response(401)
                self.send_header("WWW-Authenticate", 'Basic realm="git"')
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            self.send_response(self._state.status)
            self.send_header("Location", f"http://{self._state.target.netloc}{self.path}")
            self.send_header("Content-Length", "0")
            self.end_headers()
        return redirect

    def log_message(self, *args):
        pass


class _Server6(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6


def _threaded_server(host, handler):
    """A threading HTTP server on an ephemeral port of `host` ("::1" for
    IPv6) and the thread that will serve it."""
    server_class = _Server6 if ":" in host else http.server.ThreadingHTTPServer
    httpd = server_class((host, 0), handler)
    httpd.daemon_threads = True
    return httpd, threading.Thread(target=httpd.serve_forever, daemon=True)


class FakeGitHttp:
    """Serves the folder `root` on an ephemeral port of 127.0.0.1 (or of
    `host`, "::1" for IPv6)."""

    def __init__(self, root, user=None, password=None, host="127.0.0.1"):
        self.root = pathlib.Path(root)
        self.requests = []
        self.expected_auth = None
        if user is not None:
            token = base64.b64encode(f"{user}:{password or ''}".encode()).decode()
            self.expected_auth = "Basic " + token
        handler = functools.partial(_Handler, server_state=self, directory=str(self.root))
        self.host = host
        self._httpd, self._thread = _threaded_server(host, handler)

    @property
    def port(self):
        return self._httpd.server_address[1]

    @property
    def netloc(self):
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"{host}:{self.port}"

    def url(self, name, credentials=None):
        auth = f"{credentials}@" if credentials else ""
        return f"http://{auth}{self.netloc}/{name}"

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._httpd.shutdown()
        self._httpd.server_close()
        self._thread.join(timeout=5)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class Redirector:
    """Answers every request on an ephemeral port of 127.0.0.1 with a
    redirect (302 unless `status` says otherwise) to the same path at
    `target` (a FakeGitHttp), recording each as FakeGitHttp does; with
    `user`, only a request that carries that user and `password` (401
    otherwise)."""

    def __init__(self, target, status=302, user=None, password=None):
        self.target = target
        self.status = status
        self.requests = []
        self.expected_auth = None
        if user is not None:
            token = base64.b64encode(f"{user}:{password or ''}".encode()).decode()
            self.expected_auth = "Basic " + token
        handler = functools.partial(_Redirect, server_state=self)
        self._httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self._httpd.daemon_threads = True
        self._thread = threading.Thread(target=self._httpd.serve_forever, daemon=True)

    @property
    def netloc(self):
        return f"127.0.0.1:{self._httpd.server_address[1]}"

    def url(self, name, credentials=None):
        auth = f"{credentials}@" if credentials else ""
        return f"http://{auth}{self.netloc}/{name}"

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._httpd.shutdown()
        self._httpd.server_close()
        self._thread.join(timeout=5)


class _Smart(http.server.BaseHTTPRequestHandler):
    """git's smart HTTP protocol through `git http-backend` (a CGI program),
    each repository behind its own account."""

    protocol_version = "HTTP/1.0"

    def __init__(self, *args, server_state, **kwargs):
        self._state = server_state
        super().__init__(*args, **kwargs)

    def _serve(self):
        auth = self.headers.get("Authorization")
        path, _, query = self.path.partition("?")
        # The repository: the path up to its first folder ending in ".git".
        parts = path.lstrip("/").split("/")
        ends = [i for i, part in enumerate(parts) if part.endswith(".git")]
        repo = "/".join(parts[:ends[0] + 1]) if ends else parts[0]
        self._state.requests.append((repo, _decoded(auth)))
        self._state.arrived.set()
        self._state.release.wait(30)
        account = self._state.accounts.get(repo)
        if account is not None and _decoded(auth) != account:
            self.send_response(401)
            self.send_header("WWW-Authenticate", 'Basic realm="git"')
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        env = dict(os.environ, GIT_PROJECT_ROOT=str(self._state.root), GIT_HTTP_EXPORT_ALL="1",
                   PATH_INFO=path, QUERY_STRING=query, REQUEST_METHOD=self.command,
                   CONTENT_TYPE=self.headers.get("Content-Type", ""), CONTENT_LENGTH=str(len(body)),
                   REMOTE_USER=(account or ("anonymous", ""))[0], REMOTE_ADDR="127.0.0.1",
                   HTTP_CONTENT_ENCODING=self.headers.get("Content-Encoding", ""),
                   GIT_PROTOCOL=self.headers.get("Git-Protocol", ""))
        done = subprocess.run(["git", "http-backend"], input=body, env=env, capture_output=True)
        head, _, payload = done.stdout.partition(b"\r\n\r\n")
        status = 200
        headers = []
        for line in head.decode("latin-1").split("\r\n"):
            name, _, value = line.partition(":")
            if name.lower() == "status":
                status = int(value.split()[0])
            elif name:
                headers.append((name, value.strip()))
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    do_GET = do_POST = _serve

    def log_message(self, *args):
        pass


def _decoded(authorization):
    """(user, password) of a Basic Authorization header; None without one."""
    if not authorization or not authorization.startswith("Basic "):
        return None
    user, _, password = base64.b64decode(authorization[6:]).decode().partition(":")
    return (user, password)


class SmartGitHttp:
    """git's smart HTTP protocol (clone, fetch and push) for the bare
    repositories in `root` on an ephemeral port of `host`; `accounts` maps a
    repository's folder name to the (user, password) it requires. Every
    request is logged as (repository, (user, password) or None). Each
    request waits until `release` is set (it is, unless `stall`), so a test
    can look at the processes of a connection in flight (`arrived`)."""

    def __init__(self, root, accounts=None, host="127.0.0.1", stall=False):
        self.root = pathlib.Path(root)
        self.accounts = dict(accounts or {})
        self.requests = []
        self.arrived = threading.Event()
        self.release = threading.Event()
        if not stall:
            self.release.set()
        self.host = host
        self._httpd, self._thread = _threaded_server(host, functools.partial(_Smart, server_state=self))

    @property
    def port(self):
        return self._httpd.server_address[1]

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self.release.set()
        self._httpd.shutdown()
        self._httpd.server_close()
        self._thread.join(timeout=5)


class TlsConnectProxy:
    """An https proxy on 127.0.0.1 that answers every CONNECT itself: the
    tunnel is ended here with a certificate for `name` (made with openssl,
    in `folder`; git trusts it through http.sslCAInfo=<cert>) and served as
    SmartGitHttp serves, so git's https to `name` is tested locally.
    `connects` records each CONNECT's "host:port"; the server's `requests`
    log what came through."""

    def __init__(self, folder, server, name="github.com"):
        folder = pathlib.Path(folder)
        self.cert = folder / "proxy-cert.pem"
        key = folder / "proxy-key.pem"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                        f"/CN={name}", "-addext", f"subjectAltName=DNS:{name}", "-keyout", str(key),
                        "-out", str(self.cert)], check=True, capture_output=True)
        import ssl
        self._context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._context.load_cert_chain(str(self.cert), str(key))
        self._server = server
        self.connects = []
        self._listener = socket.socket()
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(16)
        self._thread = threading.Thread(target=self._serve, daemon=True)

    @property
    def url(self):
        return f"http://127.0.0.1:{self._listener.getsockname()[1]}"

    def _serve(self):
        while True:
            try:
                conn, address = self._listener.accept()
            except OSError:
                return
            threading.Thread(target=self._tunnel, args=(conn, address), daemon=True).start()

    def _tunnel(self, conn, address):
        try:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                head += chunk
            words = head.split(b"\r\n")[0].split()
            if words[0] != b"CONNECT":
                conn.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
                return
            self.connects.append(words[1].decode())
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            tls = self._context.wrap_socket(conn, server_side=True)
            _Smart(tls, address, self._server._httpd, server_state=self._server)
        except OSError:
            pass
        finally:
            conn.close()

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        # shutdown wakes the accept that close alone leaves waiting.
        try:
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._listener.close()
        self._thread.join(timeout=5)
