"""The real host server as a child process for the panel's route tests, with
the test SDK and the loopback fake network."""
import http.client
import json
import os
import pathlib
import queue
import subprocess
import sys
import threading
import uuid

from tests.support import HOST_DIR, HostProcess, free_port, wait_for

HERE = pathlib.Path(__file__).resolve().parent
FAKE_DIR = HERE.parent / "fake_mirel"
UNBIND_SDK = HERE / "unbind_sdk"


class Reply:
    def __init__(self, status, headers, data):
        self.status = status
        self.headers = headers
        self.data = data

    @property
    def json(self):
        return json.loads(self.data)


class ServerChild(HostProcess):
    """host/run_server.py on a free loopback port; the bridge started by the
    host on `network_url` (from the configuration)."""

    def __init__(self, home, workspace, network_url, with_unbind=True):
        self.home = home
        conf = home / ".quillon"
        conf.mkdir(parents=True, exist_ok=True)
        (conf / "config.json").write_text(json.dumps({"workspace": str(workspace),
                                                      "mirel_server_url": network_url}))
        paths = ([str(UNBIND_SDK)] if with_unbind else []) + [str(FAKE_DIR)]
        env = dict(os.environ, HOME=str(home), QUILLON_WORKSPACE=str(workspace), PYTHONPATH=os.pathsep.join(paths))
        super().__init__(env, home, timeout=90, show=40)

    def request(self, method, path, json_body=None, body=None, headers=None, timeout=60):
        headers = dict(headers or {})
        if json_body is not None:
            body = json.dumps(json_body).encode()
            headers.setdefault("Content-Type", "application/json")
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request(method, "/api/mirel" + path, body=body, headers=headers)
            resp = conn.getresponse()
            return Reply(resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read())
        finally:
            conn.close()

    def upload(self, path, field, filename, content, query=""):
        boundary = uuid.uuid4().hex
        body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{field}\"; filename=\"{filename}\"\r\n"
                f"Content-Type: application/octet-stream\r\n\r\n").encode() + content + f"\r\n--{boundary}--\r\n".encode()
        return self.request("POST", path + query, body=body,
                            headers={"Content-Type": f"multipart/form-data; boundary={boundary}"})

    def wait_running(self):
        assert wait_for(lambda: self.request("GET", "/status").json.get("running") is True, timeout=30), \
            "".join(self.lines[-40:])



def wait_friend_list_asked(network, since=0):
    """Waits for the friend-list request every bridge start makes on its own:
    it runs in the background, so a test that counts the network's calls
    from here on would otherwise see it land among its own."""
    assert wait_for(lambda: any(c[0] == "list_friends" for c in network.calls[since:]), timeout=30), \
        "the start asked no friend list"


def store_conversation(home, conv):
    """Writes one record into the host's conversation store of `home`."""
    folder = home / ".quillon" / "conversations"
    folder.mkdir(parents=True, exist_ok=True)
    (folder / (conv["id"] + ".json")).write_text(json.dumps(conv))
