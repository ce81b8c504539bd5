"""The bridge in a process of its own against the loopback fake network:
the whole start, owner binding, inbound traffic, and interpreter exit with
the bridge loop running (and a network call still in flight)."""
import json
import time

import pytest

from tests.fake_mirel.fake_network import FakeNetwork
from tests.mirel_bridge.bridge_helpers import run_child

CHILD = """
import json, logging, sys, time
logging.basicConfig(level=logging.INFO, stream=sys.stderr, format="%(name)s %(levelname)s %(message)s")
import mirel_bridge as m
s = m.get_service()
print(json.dumps(s.start_background(sys.argv[1] if len(sys.argv) > 1 else URL)), flush=True)
print(json.dumps(s.set_owner("owner_x")), flush=True)
print(json.dumps(s._run_on_ws_loop(s.list_friends())), flush=True)
deadline = time.time() + 5
while time.time() < deadline and "Friend request from" not in open(LOGFILE).read():
    time.sleep(0.05)
try:
    s._run_on_ws_loop(s.list_groups(), timeout=0.1)   # still in flight at exit
except TimeoutError:
    print("timed out", flush=True)
print(json.dumps(s.get_status()), flush=True)
"""


@pytest.fixture
def network():
    with FakeNetwork() as net:
        yield net


def test_start_bind_inbound_and_exit_with_the_loop_running(tmp_path, network):
    log_file = tmp_path / "child.log"
    log_file.write_text("")
    network.push("friend_request", {"from_id": "stranger_1"})
    network.script("list_groups", result=[], delay=1.0)
    code = (f"URL = {network.url!r}\nLOGFILE = {str(log_file)!r}\n" + CHILD).replace(
        "stream=sys.stderr", f"filename={str(log_file)!r}")
    proc = run_child(code, tmp_path)
    assert proc.returncode == 0, proc.stderr + log_file.read_text()
    out = [line for line in proc.stdout.splitlines()]
    started = json.loads(out[0])
    assert started["status"] == "started" and started["server"] == network.url
    assert json.loads(out[1]) == {"owner_account_id": "owner_x", "friend_request_sent": True, "bound": True}
    assert json.loads(out[2]) == [{"account_id": "friend_1", "name": "Friend One"}]
    assert out[3] == "timed out"
    status = json.loads(out[4])
    assert status["running"] is True and status["ws_connected"] is True and status["owner"] == "owner_x"
    methods = network.methods()
    assert methods[:3] == ["create_my_agent", "login", "connect"]
    # The start asks for the friend list itself; the panel's list follows the owner's binding.
    assert [m for m in methods[3:] if m != "list_friends"][:2] == ["add_friend", "set_owner"]
    assert methods.count("list_friends") == 2
    text = log_file.read_text()
    assert "quillon.mirel INFO Friend request from stranger_1" in text
    assert "Traceback" not in proc.stderr and "Fatal" not in proc.stderr
    # The signing secret never reaches a log line.
    secret = json.loads((tmp_path / ".quillon" / "mirel" / "identity.json").read_text())["signing_sec"]
    assert secret not in text


def test_second_process_binds_the_stored_owner_at_start(tmp_path, network):
    first = run_child(f"URL = {network.url!r}\n"
                      "import mirel_bridge as m\ns = m.get_service()\nprint(s.start_background(URL)['status'])\n"
                      "s.set_owner('owner_y')\n", tmp_path)
    assert first.returncode == 0 and first.stdout.strip() == "started", first.stderr
    calls_before = len(network.calls)
    second = run_child(f"URL = {network.url!r}\n"
                       "import mirel_bridge as m\nr = m.get_service().start_background(URL)\n"
                       "print(r['status'], r['owner'])\n", tmp_path)
    assert second.returncode == 0, second.stderr
    assert second.stdout.strip() == "started owner_y"
    later = [c[0] for c in network.calls[calls_before:]]
    # The agent of the first process was kept (the friend list the start asks
    # may or may not reach the network before the child exits).
    assert [c for c in later if c != "list_friends"] == ["login", "connect", "set_owner"]


def test_fake_network_records_http_api_posts(network):
    import urllib.request

    body = json.dumps({"to": "friend_1", "content": "whole reply"}).encode()
    req = urllib.request.Request(network.url + "/api/v1/chat/messages", data=body,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=5) as resp:
        assert json.loads(resp.read()) == {"ok": True}
    (path, headers, posted), = network.posts
    assert path == "/api/v1/chat/messages" and posted == {"to": "friend_1", "content": "whole reply"}
    assert network.calls == []


EXIT_CHILD = """
import asyncio, logging, socket, sys, time
logging.basicConfig(level=logging.INFO, stream=sys.stderr, format="%(name)s %(levelname)s %(message)s")
import mirel_bridge as m
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(8)  # takes the connection, never answers
s = m.get_service()
print(s.start_background("https://network.invalid")["status"], flush=True)
s._server_url = "http://127.0.0.1:%d" % listener.getsockname()[1]
m._EXIT_SEND_WAIT_SEC = 0.3

async def send():
    await asyncio.get_running_loop().run_in_executor(None, s._http_fallback_send, "f1", "the reply", "m1")

asyncio.run_coroutine_threadsafe(send(), s._ws_loop)
time.sleep(0.3)  # the fallback POST is under way
print("exiting", time.monotonic(), flush=True)
"""


def test_exit_waits_for_a_pending_fallback_send_only_briefly(tmp_path):
    proc = run_child(EXIT_CHILD, tmp_path)
    ended = time.monotonic()
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout.splitlines()
    assert out[0] == "started"
    exiting = float(out[1].split()[1])
    assert ended - exiting < 2.5  # the send's own limit is 10 s
    assert "quillon.mirel ERROR HTTP fallback send failed: The request was cancelled" in proc.stderr
