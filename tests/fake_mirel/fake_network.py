"""A loopback fake of the messaging network, for tests that run the bridge in
a child process: the fake SDK (mirelSDK) sends every operation of a client
made for `http://127.0.0.1:<port>` here as JSON, and polls for inbound
events to hand to its callbacks. Listens on 127.0.0.1 only.

The test side reads `calls` (every operation, in order) and `posts` (JSON
posted to any other path, as the network's HTTP API receives it), scripts answers
with `script(method, result=... | error=...)` and queues inbound events with
`push(kind, data)` (kind: "message", "group_message", "stream_cancel",
"friend_request").
"""
import json
import secrets
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class FakeNetwork:
    def __init__(self):
        self.calls = []
        self.posts = []  # (path, headers, JSON body) of posts outside the SDK's /rpc
        self.events = []
        self.scripts = {}
        self.lock = threading.Lock()
        network = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(length)
                try:
                    request = json.loads(raw)
                    if self.path == "/rpc":
                        answer = network._answer(request["method"], request.get("args", []),
                                                 request.get("kwargs", {}))
                    else:
                        # The network's own HTTP API (a whole message posted
                        # when a stream could not be ended): recorded.
                        with network.lock:
                            network.posts.append((self.path, dict(self.headers), request))
                        answer = {"ok": True}
                except Exception as e:  # noqa: BLE001 - a bad request is the client's error
                    answer = {"error": f"bad request: {e}"}
                body = json.dumps(answer).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()

    def script(self, method, result=None, error=None, delay=0.0):
        with self.lock:
            self.scripts[method] = {"result": result, "error": error, "delay": delay}

    def push(self, kind, data):
        with self.lock:
            self.events.append({"kind": kind, "data": data})

    def methods(self):
        with self.lock:
            return [c[0] for c in self.calls]

    def _answer(self, method, args, kwargs):
        with self.lock:
            if method == "_events":
                return {"result": self.events[args[0]:]}
            self.calls.append((method, args, kwargs))
            s = self.scripts.get(method)
        if s is not None:
            if s["delay"]:
                time.sleep(s["delay"])
            return {"error": s["error"]} if s["error"] is not None else {"result": s["result"]}
        defaults = {
            "create_my_agent": lambda: {
                "account_id": "ai_" + secrets.token_hex(8),
                "name": args[0],
                "signing_pub": "pub_" + secrets.token_hex(16),
                "signing_sec": "sec_" + secrets.token_hex(16),
            },
            "login": lambda: "tok-" + secrets.token_hex(8),
            "list_friends": lambda: [{"account_id": "friend_1", "name": "Friend One"}],
            "list_groups": lambda: [],
            "send_message": lambda: True,
            "get_group_messages": lambda: [],
            "upload_file": lambda: "http://127.0.0.1/uploads/file",
        }
        return {"result": defaults.get(method, lambda: {"ok": True})()}
