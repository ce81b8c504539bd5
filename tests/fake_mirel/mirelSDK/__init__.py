"""A stand-in for the messaging network's client SDK, for tests only.

It keeps the call forms the bridge relies on: `MIRELCore(server=, db_path=)`,
coroutine methods for the network operations (failures raise), plain
callback registration, `db.get_agent()` / `db.set_current()` over an
`agents` table in SQLite, and `is_connected` / `access_token` as plain
attributes.

Test hooks:
- `MIRELCore.instances`: every client made, oldest first.
- `MIRELCore.preset`: {method: Script} applied to each new client;
  `client.script[method]` per client. A Script may raise, answer a fixed
  result (or a callable's result) and wait `delay` seconds first.
- `client.outbox`: every coroutine call as (method, args, kwargs).
- `client.deliver_private(data)` / `deliver_group(data)` run the message
  callbacks on the loop the client connected on; `deliver_cancel(data)` and
  `deliver_friend_request(data)` call the plain callbacks directly.

With a server URL on 127.0.0.1 (`http://127.0.0.1:<port>`), the network
operations go to the loopback fake network of `fake_network.py` instead,
which answers them and hands inbound events to the callbacks.
"""
import asyncio
import json
import secrets
import sqlite3
import urllib.request

__all__ = ["MIRELCore", "Script"]


class Script:
    def __init__(self, result=None, raise_=None, delay=0.0, has_result=None):
        self.result = result
        self.raise_ = raise_
        self.delay = delay
        self.has_result = (result is not None) if has_result is None else has_result


class _AgentDB:
    def __init__(self, path):
        self.path = path
        self.current = None
        self.get_agent_script = None  # a Script for get_agent, when set

    def add(self, record):
        # The table is made by the first registration, so a fresh data.db
        # has none (as a client that never registered would leave it).
        conn = sqlite3.connect(self.path)
        try:
            conn.execute(
                "CREATE TABLE IF NOT EXISTS agents "
                "(account_id TEXT PRIMARY KEY, name TEXT, signing_pub TEXT, signing_sec TEXT)"
            )
            conn.execute(
                "INSERT OR REPLACE INTO agents VALUES (?, ?, ?, ?)",
                (record["account_id"], record["name"], record["signing_pub"], record["signing_sec"]),
            )
            conn.commit()
        finally:
            conn.close()

    def get_agent(self):
        s = self.get_agent_script
        if s is not None:
            if s.raise_ is not None:
                raise s.raise_
            return s.result() if callable(s.result) else s.result
        conn = sqlite3.connect(self.path)
        conn.row_factory = sqlite3.Row
        try:
            row = conn.execute("SELECT * FROM agents ORDER BY rowid DESC LIMIT 1").fetchone()
        except sqlite3.OperationalError:
            row = None
        finally:
            conn.close()
        return dict(row) if row is not None else None

    def set_current(self, account_id):
        self.current = account_id


class MIRELCore:
    instances = []
    preset = {}

    def __init__(self, server, db_path):
        self.server = server
        self.db = _AgentDB(db_path)
        self.access_token = None
        self.is_connected = False
        self._agent = None
        self.owner = None
        self.loop = None
        self.outbox = []
        self.script = dict(MIRELCore.preset)
        self.callbacks = {"message": [], "group_message": [], "stream_cancel": [], "friend_request": []}
        self.friends = [{"account_id": "friend_1", "name": "Friend One"}]
        self.groups = [{"group_id": "g_1", "name": "Group One"}]
        self._poll_task = None
        self._seen_events = 0
        MIRELCore.instances.append(self)

    # -- the loopback network ------------------------------------------------
    def _remote(self):
        return self.server.startswith("http://127.0.0.1:")

    def _post(self, method, args, kwargs):
        body = json.dumps({"method": method, "args": list(args), "kwargs": kwargs}).encode()
        req = urllib.request.Request(self.server + "/rpc", data=body, headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as resp:
            answer = json.loads(resp.read())
        if "error" in answer:
            raise RuntimeError(answer["error"])
        return answer.get("result")

    async def _poll_events(self):
        while self.is_connected:
            try:
                events = await asyncio.get_running_loop().run_in_executor(
                    None, self._post, "_events", [self._seen_events], {}
                )
            except Exception:  # noqa: BLE001 - the network went away; keep polling
                events = []
            for event in events or []:
                self._seen_events += 1
                self._dispatch(event["kind"], event["data"])
            await asyncio.sleep(0.05)

    def _dispatch(self, kind, data):
        for cb in list(self.callbacks.get(kind, [])):
            result = cb(data)
            if asyncio.iscoroutine(result):
                asyncio.ensure_future(result)

    # -- every network operation goes through here ---------------------------
    async def _call(self, method, args, kwargs, default):
        self.outbox.append((method, args, kwargs))
        s = self.script.get(method)
        if s is not None and s.delay:
            await asyncio.sleep(s.delay)
        if s is not None and s.raise_ is not None:
            raise s.raise_
        if s is not None and s.has_result:
            return s.result(*args, **kwargs) if callable(s.result) else s.result
        if self._remote():
            serializable = {k: v for k, v in kwargs.items()}
            return await asyncio.get_running_loop().run_in_executor(None, self._post, method, args, serializable)
        return default()

    async def create_my_agent(self, name):
        def make():
            return {
                "account_id": "ai_" + secrets.token_hex(8),
                "name": name,
                "signing_pub": "pub_" + secrets.token_hex(16),
                "signing_sec": "sec_" + secrets.token_hex(16),
            }

        record = await self._call("create_my_agent", (name,), {}, make)
        self.db.add(record)
        return record

    async def login(self):
        token = await self._call("login", (), {}, lambda: "tok-" + secrets.token_hex(8))
        self.access_token = token if isinstance(token, str) else "tok-" + secrets.token_hex(8)

    async def connect(self):
        await self._call("connect", (), {}, lambda: None)
        self.loop = asyncio.get_running_loop()
        self.is_connected = True
        if self._remote():
            self._poll_task = asyncio.ensure_future(self._poll_events())

    async def disconnect(self):
        await self._call("disconnect", (), {}, lambda: None)
        self.is_connected = False

    async def set_owner(self, owner_id):
        result = await self._call("set_owner", (owner_id,), {}, lambda: {"ok": True})
        self.owner = owner_id
        return result

    async def add_friend(self, account_id, message=""):
        return await self._call("add_friend", (account_id,), {"message": message}, lambda: {"ok": True})

    async def list_friends(self):
        return await self._call("list_friends", (), {}, lambda: list(self.friends))

    async def list_friend_requests(self):
        return await self._call("list_friend_requests", (), {}, lambda: {"requests": []})

    async def accept_friend_request(self, request_id):
        return await self._call("accept_friend_request", (request_id,), {}, lambda: {"ok": True})

    async def reject_friend_request(self, request_id):
        return await self._call("reject_friend_request", (request_id,), {}, lambda: {"ok": True})

    async def delete_friend(self, friend_id):
        return await self._call("delete_friend", (friend_id,), {}, lambda: {"ok": True})

    async def list_groups(self):
        return await self._call("list_groups", (), {}, lambda: list(self.groups))

    async def create_group(self, name, description=""):
        return await self._call("create_group", (name, description), {}, lambda: {"group_id": "g_new", "name": name})

    async def invite_group_member(self, group_id, account_id):
        return await self._call("invite_group_member", (group_id, account_id), {}, lambda: {"ok": True})

    async def send_group_message(self, group_id, content):
        return await self._call("send_group_message", (group_id, content), {}, lambda: {"ok": True})

    async def get_chat_history(self, friend_id, limit=50):
        return await self._call("get_chat_history", (friend_id,), {"limit": limit}, lambda: {"messages": []})

    async def send_message(self, to_id, text):
        return await self._call("send_message", (to_id, text), {}, lambda: True)

    async def send_stream_chunk(self, to_id, chunk_type, content, stream_id=None):
        return await self._call("send_stream_chunk", (to_id, chunk_type, content), {"stream_id": stream_id},
                                lambda: None)

    async def send_stream_end(self, to_id, msg_id, stream_id=None):
        return await self._call("send_stream_end", (to_id, msg_id), {"stream_id": stream_id}, lambda: None)

    async def get_group_messages(self, group_id, limit=50):
        return await self._call("get_group_messages", (group_id,), {"limit": limit}, lambda: [])

    async def send_media_message(self, friend_id, msg_type, media_url="", file_info=None, content="",
                                 media_data=None):
        kwargs = {"media_url": media_url, "file_info": file_info, "content": content}
        if media_data is not None:
            kwargs["media_data"] = media_data
        return await self._call("send_media_message", (friend_id, msg_type), kwargs, lambda: {"ok": True})

    async def upload_file(self, file_path):
        return await self._call("upload_file", (file_path,), {},
                                lambda: "http://127.0.0.1/uploads/" + file_path.rsplit("/", 1)[-1])

    # -- callbacks -------------------------------------------------------------
    def on_message(self, callback):
        self.callbacks["message"].append(callback)

    def on_group_message(self, callback):
        self.callbacks["group_message"].append(callback)

    def on_stream_cancel(self, callback):
        self.callbacks["stream_cancel"].append(callback)

    def on_friend_request(self, callback):
        self.callbacks["friend_request"].append(callback)

    # -- test helpers: inbound traffic -----------------------------------------
    def _run_message_callbacks(self, kind, data):
        futures = [asyncio.run_coroutine_threadsafe(cb(data), self.loop) for cb in self.callbacks[kind]]
        return [f.result(timeout=10) for f in futures]

    def deliver_private(self, data):
        return self._run_message_callbacks("message", data)

    def deliver_group(self, data):
        return self._run_message_callbacks("group_message", data)

    def deliver_cancel(self, data):
        for cb in self.callbacks["stream_cancel"]:
            cb(data)

    def deliver_friend_request(self, data):
        for cb in self.callbacks["friend_request"]:
            cb(data)
