"""The panel's routes in-process, on a real bridge service with the test SDK
(no network): the answers that need a failure, a client elsewhere on the
network, a missing library or a slow send."""
import json
import logging
import os
import stat
import subprocess
import sys
import tempfile
import time

import pytest

from tests.mirel_routes.mirel_helpers import FAKE_DIR
from tests.support import HOST_DIR, wait_for

import mirelSDK

NOT_STARTED = "MIREL service not started. Call start() first."


def staged_files():
    staging = os.path.join(tempfile.gettempdir(), f"quillon-mirel-uploads-{os.geteuid()}")
    return [os.path.join(d, f) for d, _, files in os.walk(staging) for f in files]


def test_qr_only_for_this_machine(client, started):
    secret = started._identity["signing_sec"]
    for address in ("10.0.0.7", "192.168.1.20", "::ffff:10.1.1.1", "2001:db8::5"):
        resp = client.get("/api/mirel/qr", environ_base={"REMOTE_ADDR": address})
        assert resp.status_code == 403, address
        assert resp.get_json() == {
            "error": "The owner-binding QR code is only shown to a browser on this machine"}
        assert resp.headers["Cache-Control"] == "no-store"
        assert secret not in resp.get_data(as_text=True)
    for address in ("127.0.0.1", "::1"):
        resp = client.get("/api/mirel/qr", environ_base={"REMOTE_ADDR": address})
        assert resp.status_code == 200, address
        assert secret in resp.get_json()["qr_content"]


def test_qr_without_the_library_keeps_the_secret_out(client, started, monkeypatch):
    monkeypatch.setitem(sys.modules, "qrcode", None)
    resp = client.get("/api/mirel/qr")
    assert resp.status_code == 500
    assert resp.get_json() == {"error": "qrcode package not installed. Run: pip install qrcode pillow",
                               "account_id": started._identity["account_id"]}
    assert resp.headers["Cache-Control"] == "no-store"


def test_qr_failure_text_is_redacted(client, started, monkeypatch):
    import qrcode

    secret = started._identity["signing_sec"]

    def broken(self, data, *a, **k):
        raise ValueError(f"cannot encode {data}")

    monkeypatch.setattr(qrcode.QRCode, "add_data", broken)
    resp = client.get("/api/mirel/qr")
    assert resp.status_code == 500
    text = resp.get_json()["error"]
    assert secret not in text and "[redacted]" in text


def test_qr_fingerprint_and_empty_secret(client, started):
    started._identity = {"account_id": "ai_1", "signing_pub": "p" * 64}
    body = client.get("/api/mirel/qr").get_json()
    assert body["qr_content"] == "mirel-master-v1::ai_1:" + "p" * 64
    assert body["fingerprint"] == "p" * 32 + "..."


def test_clear_owner_without_a_client_way_to_unbind(client, started):
    assert not hasattr(started._core, "unbind_owner")
    client.post("/api/mirel/owner", json={"owner_account_id": "owner_a"})
    body = client.delete("/api/mirel/owner").get_json()
    assert body["status"] == "cleared" and body["unbound"] is False
    assert body["unbind_note"] == ("The messaging client cannot undo a binding: "
                                   "the previous owner stays bound on the network")


def test_clear_owner_while_not_running(client, service):
    service.set_owner("owner_b")
    body = client.delete("/api/mirel/owner").get_json()
    assert body == {"status": "cleared", "owner_account_id": "", "friend_request_sent": False, "bound": False,
                    "note": "Will send friend request + bind on next service start", "unbound": False,
                    "unbind_note": "The bridge is not running: the previous owner's binding on the network "
                                   "was not undone"}


@pytest.mark.parametrize("method, path, body", [
    ("POST", "/stop", None), ("GET", "/friends", None),
    ("POST", "/friends/add", {"account_id": "a"}), ("GET", "/friends/requests", None),
    ("POST", "/friends/requests/r/accept", None), ("DELETE", "/friends/f", None), ("GET", "/groups", None),
    ("POST", "/groups", {"name": "n"}), ("POST", "/groups/g/send", {"content": "c"}),
])
def test_without_a_bridge_loop(client, service, method, path, body):
    resp = client.open("/api/mirel" + path, method=method, json=body)
    assert (resp.status_code, resp.get_json()) == (500, {"error": NOT_STARTED})


def test_start_brings_up_a_loop_when_there_is_none(client, service):
    body = client.post("/api/mirel/start", json={"agent_name": "Bot"}).get_json()
    assert body["status"] == "started" and body["name"] == "Bot"
    assert service._ws_loop.is_running() and service._running is True


def test_start_after_a_failed_host_start(client, service):
    mirelSDK.MIRELCore.preset = {"connect": mirelSDK.Script(raise_=ConnectionError("no network"))}
    assert service.start_background("https://network.invalid")["status"] == "error"
    assert client.get("/api/mirel/friends").get_json() == {
        "error": "MIREL WS event loop not running. Start the service first."}
    service._core.script.pop("connect")
    for _ in range(2):  # and again after a stop: the panel can always start it
        body = client.post("/api/mirel/start", json={"server": "https://network.invalid"}).get_json()
        assert body["status"] == "started", body
        assert client.post("/api/mirel/stop").get_json() == {"status": "stopped"}


def test_start_failure_is_logged_on_the_routes_logger(client, service, bridge, monkeypatch, caplog):
    caplog.set_level(logging.ERROR, logger="quillon.mirel.routes")
    mirelSDK.MIRELCore.preset = {"connect": mirelSDK.Script(delay=0.5)}
    monkeypatch.setattr(bridge, "_WS_CALL_TIMEOUT_SEC", 0.05)
    resp = client.post("/api/mirel/start", json={"agent_name": "Bot"})
    assert (resp.status_code, resp.get_json()) == (500, {"error": ""})
    assert service._agent_name == "Bot"
    (record,) = [r for r in caplog.records if r.name == "quillon.mirel.routes"]
    assert record.getMessage() == "start failed: " and record.exc_info is not None
    assert wait_for(lambda: service._running, timeout=5)  # the start went on


def test_sdk_errors_in_replies_are_redacted(client, started):
    core = started._core
    core.access_token = "tok-very-secret"
    secret = started._identity["signing_sec"]
    core.script["send_message"] = mirelSDK.Script(
        raise_=PermissionError(f"401 for token tok-very-secret signed with {secret}"))
    resp = client.post("/api/mirel/chat/bob/send", json={"content": "hi"})
    assert (resp.status_code, resp.get_json()) == (
        500, {"error": "401 for token [redacted] signed with [redacted]"})

    async def unbind_owner():
        raise RuntimeError(f"bind locked (token=tok-very-secret, key={secret})")

    core.unbind_owner = unbind_owner
    client.post("/api/mirel/owner", json={"owner_account_id": "owner_a"})
    body = client.delete("/api/mirel/owner").get_json()
    assert body["unbound"] is False
    assert body["unbind_note"] == ("Unbinding the previous owner on the network failed: "
                                   "bind locked (token=[redacted], key=[redacted])")


def test_pieces_of_secrets_in_replies_are_redacted(client, started):
    core = started._core
    core.access_token = "tok_d7e1f6b6c0ffee42"
    piece = started._identity["signing_sec"][-10:]
    core.script["send_message"] = mirelSDK.Script(
        raise_=PermissionError(f"SDK error: bearer=tok_d7e1f6b6 sig={piece}"))
    resp = client.post("/api/mirel/chat/bob/send", json={"content": "hi"})
    assert (resp.status_code, resp.get_json()) == (500, {"error": "SDK error: bearer=[redacted] sig=[redacted]"})


def test_status_when_the_bridge_cannot_be_had(client, routes_mirel, monkeypatch):
    def boom():
        raise ImportError("No module named 'mirel_bridge'")

    monkeypatch.setattr(routes_mirel, "_get_service", boom)
    resp = client.get("/api/mirel/status")
    assert (resp.status_code, resp.get_json()) == (500, {"error": "No module named 'mirel_bridge'",
                                                         "running": False})
    resp = client.get("/api/mirel/owner")
    assert (resp.status_code, resp.get_json()) == (500, {"error": "No module named 'mirel_bridge'"})


def test_module_loads_and_answers_without_the_bridge(tmp_path):
    code = (
        "import sys, json\nsys.modules['mirel_bridge'] = None\n"
        "import quillon_server\napp = quillon_server.create_app()\n"
        "rules = [r for r in app.url_map.iter_rules() if r.rule.startswith('/api/mirel/')]\n"
        "c = app.test_client()\nr = c.get('/api/mirel/status')\n"
        "print(json.dumps([len(rules), r.status_code, r.get_json()]))\n"
        "r = c.put('/api/mirel/owner')\nprint(r.status_code)\n")
    env = dict(os.environ, HOME=str(tmp_path),
               PYTHONPATH=os.pathsep.join(filter(None, [str(HOST_DIR), os.environ.get("PYTHONPATH")])))
    proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60,
                          stdin=subprocess.DEVNULL)
    assert proc.returncode == 0, proc.stderr
    first, second = proc.stdout.strip().splitlines()[-2:]
    count, status, body = json.loads(first)
    assert (count, status, body["running"]) == (25, 500, False)
    assert "mirel_bridge" in body["error"]
    assert second == "405"


def test_upload_is_kept_until_a_slow_send_ends(client, started, ws, bridge, monkeypatch):
    monkeypatch.setattr(bridge, "_WS_CALL_TIMEOUT_SEC", 0.3)
    started._core.script["send_media_message"] = mirelSDK.Script(result={"ok": True}, delay=1.5)
    before = set(staged_files())
    resp = client.post("/api/mirel/chat/bob/file", data={"file": (__import__("io").BytesIO(b"data"), "slow.txt")},
                       content_type="multipart/form-data")
    assert (resp.status_code, resp.get_json()) == (500, {"error": ""})
    pending = [p for p in set(staged_files()) - before if p.endswith("/slow.txt")]
    assert len(pending) == 1  # the send on the loop still reads it
    assert stat.S_IMODE(os.stat(os.path.dirname(pending[0])).st_mode) == 0o700
    assert wait_for(lambda: not os.path.exists(pending[0]), timeout=10)
    assert not os.path.exists(os.path.dirname(pending[0]))
    sent = [c for c in started._core.outbox if c[0] == "send_media_message"]
    assert sent and sent[-1][2]["file_info"]["filename"] == "slow.txt"


def test_upload_without_a_loop_is_removed_at_once(client, service):
    before = set(staged_files())
    resp = client.post("/api/mirel/chat/bob/file", data={"file": (__import__("io").BytesIO(b"x"), "a.txt")},
                       content_type="multipart/form-data")
    assert (resp.status_code, resp.get_json()) == (500, {"error": NOT_STARTED})
    # The staging folder is shared by every process of this user: only this
    # upload's name counts.
    assert [p for p in set(staged_files()) - before if p.endswith("/a.txt")] == []


def test_batch_delete_skips_ids_the_store_refuses(client, monkeypatch):
    import routes.chat

    seen = []

    def delete(conv_id):
        seen.append(conv_id)
        if conv_id == "mirel_b":
            raise OSError("busy")
        return True

    monkeypatch.setattr(routes.chat, "delete_conversation", delete)
    resp = client.post("/api/mirel/conversations/batch-delete",
                       json={"conversation_ids": ["mirel_a", "mirel_b", "other", "mirel_c"]})
    assert resp.get_json() == {"deleted": ["mirel_a", "mirel_c"], "count": 2}
    assert seen == ["mirel_a", "mirel_b", "mirel_c"]


def test_batch_delete_reports_only_what_it_deleted(client, home, monkeypatch):
    import routes.chat

    routes.chat.save_conversation("mirel_pm_kept", {"id": "mirel_pm_kept", "messages": []})
    seen = []
    real_delete = routes.chat.delete_conversation
    monkeypatch.setattr(routes.chat, "delete_conversation", lambda conv_id: seen.append(conv_id) or real_delete(conv_id))
    ids = ["mirel_/../../x", "mirel_pm_a\\b", "mirel_pm_kept", "mirel_pm_kept", "mirel_"] + [
        f"mirel_pm_missing_{i}" for i in range(2000)]
    resp = client.post("/api/mirel/conversations/batch-delete", json={"conversation_ids": ids})
    assert resp.get_json() == {"deleted": ["mirel_pm_kept"], "count": 1}
    assert seen[:2] == ["mirel_pm_kept", "mirel_pm_kept"] and len(seen) == 2002
    assert routes.chat.get_conversation("mirel_pm_kept") is None


def test_history_fallback_failures_answer_no_messages(client, monkeypatch):
    import routes.chat

    monkeypatch.setattr(routes.chat, "get_conversation", lambda conv_id: None)

    def broken():
        raise RuntimeError("store offline")

    monkeypatch.setattr(routes.chat, "list_conversations", broken)
    assert client.get("/api/mirel/chat/bob").get_json() == {"messages": []}
    monkeypatch.setattr(routes.chat, "list_conversations", lambda: [{"id": 7}, "junk", {"id": "mirel_pm_bob",
                                                                                     "messages": [1, 2, 3]}])
    assert client.get("/api/mirel/chat/bob?limit=2").get_json() == {"messages": [2, 3]}


def test_chat_history_shows_what_was_archived_while_not_a_friend(client, monkeypatch):
    import routes.chat

    monkeypatch.setattr(routes.chat, "get_conversation", lambda conv_id: None)
    records = [{"id": "mirel_stranger_bobby", "updated_at": "2026-03", "messages": ["not bob"]},
               {"id": "mirel_stranger_bob", "updated_at": "2026-01", "messages": ["bob, before"]}]
    monkeypatch.setattr(routes.chat, "list_conversations", lambda: records)
    assert client.get("/api/mirel/chat/bob").get_json() == {"messages": ["bob, before"]}
    # The name older versions wrote is also friend bob_stranger's archive:
    # not shown as bob's.
    records.append({"id": "mirel_pm_bob_stranger", "updated_at": "2026-02", "messages": ["older name"]})
    assert client.get("/api/mirel/chat/bob").get_json() == {"messages": ["bob, before"]}


def test_list_conversations_order_and_broken_records(client, monkeypatch):
    import routes.chat
    from flask import jsonify

    convs = [{"id": "mirel_1", "updated_at": "", "created_at": "2026-09-01"},
             {"id": "mirel_2", "created_at": "2026-01-01"},
             {"id": "mirel_3"},
             {"id": "mirel_4", "updated_at": "2026-01-01"}]
    monkeypatch.setattr(routes.chat, "list_conversations", lambda: jsonify({"conversations": convs}))
    ids = [c["id"] for c in client.get("/api/mirel/conversations").get_json()["conversations"]]
    assert ids == ["mirel_2", "mirel_4", "mirel_1", "mirel_3"]
    monkeypatch.setattr(routes.chat, "list_conversations", lambda: jsonify({"conversations": [{"id": 5}]}))
    resp = client.get("/api/mirel/conversations")
    assert (resp.status_code, resp.get_json()) == (500, {"error": "a stored conversation id is not text"})


def test_regeneration_without_a_loop_moves_the_identity(client, service, bridge, caplog):
    caplog.set_level(logging.WARNING, logger="quillon.mirel.routes")
    path = bridge._identity_path()
    path.write_text('{"signing_sec": "s"}')
    os.chmod(path, 0o644)
    service._identity = {"account_id": "ai_x"}
    service._core = mirelSDK.MIRELCore(server="https://x.invalid", db_path=str(path.with_name("data.db")))
    resp = client.post("/api/mirel/identity/regenerate", json={"confirm": True})
    assert resp.get_json()["status"] == "regenerated"
    backup = path.with_name("identity.json.bak")
    assert stat.S_IMODE(backup.stat().st_mode) == 0o600 and not path.exists()
    assert (service._identity, service._owner_account_id, service._running, service._core) == ({}, "", False, None)
    assert [r.getMessage() for r in caplog.records if r.name == "quillon.mirel.routes"] == [
        f"Identity backed up to {backup}"]
    # No file: nothing is moved, nothing logged, still regenerated.
    caplog.clear()
    assert client.post("/api/mirel/identity/regenerate", json={"confirm": True}).status_code == 200
    assert [r for r in caplog.records if r.name == "quillon.mirel.routes"] == []


def test_regeneration_gives_the_next_start_a_new_identity(client, started, bridge):
    old = dict(started._identity)
    assert client.post("/api/mirel/identity/regenerate", json={"confirm": True}).status_code == 200
    body = client.post("/api/mirel/start", json={}).get_json()
    assert body["status"] == "started" and body["account_id"] != old["account_id"]
    path = bridge._identity_path()
    assert json.loads(path.read_text())["account_id"] == body["account_id"]
    assert json.loads(path.with_name("identity.json.bak").read_text()) == old
    # Kept from now on, also by a new process (a new service object here).
    again = bridge.MIRELService()
    try:
        assert again.start_background("https://network.invalid")["account_id"] == body["account_id"]
    finally:
        loop = again._ws_loop
        loop.call_soon_threadsafe(loop.stop)


def test_a_regeneration_survives_a_restart(client, started, bridge):
    old = started._identity["account_id"]
    client.post("/api/mirel/stop")
    assert client.post("/api/mirel/identity/regenerate", json={"confirm": True}).status_code == 200
    fresh = bridge.MIRELService()  # the server restarted before the next start
    try:
        record = fresh.start_background("https://network.invalid")
        assert record["status"] == "started" and record["account_id"] != old
    finally:
        loop = fresh._ws_loop
        loop.call_soon_threadsafe(loop.stop)


def test_handlers_take_exactly_their_path_parameter(routes_mirel):
    with pytest.raises(TypeError):
        routes_mirel.send_message()
    with pytest.raises(TypeError):
        routes_mirel.send_message(user="x")
    with pytest.raises(TypeError):
        routes_mirel.status("x")


def test_start_server_from_body_then_query_then_default(client, started):
    for query, body, expected in [("?server=https://other.invalid", {"server": ""}, "https://other.invalid"),
                                  ("", None, "https://mirel.network"),
                                  ("?server=https://ignored.invalid", {"server": "http://localhost:9"},
                                   "http://localhost:9")]:
        assert client.post("/api/mirel/stop").get_json() == {"status": "stopped"}
        reply = client.post("/api/mirel/start" + query, json=body).get_json()
        assert reply["status"] == "started" and reply["server"] == expected, reply
        assert started._agent_name == "Quillon"


@pytest.mark.parametrize("body, error", [
    ({"file_path": 5}, "file_path must be text"),
    ({"file_path": "a\udc80"}, "file_path is not valid text"),
    # Refused at once, before anything looks for the file.
    ({"file_path": "a/" * 1_500_000}, "file_path is too long (at most 4095 bytes)"),
    ([1], "Request body must be a JSON object"),
])
def test_a_file_send_refuses_what_names_no_file(client, started, body, error):
    resp = client.post("/api/mirel/chat/bob/file", json=body)
    assert (resp.status_code, resp.get_json()) == (400, {"error": error})


BODY_ROUTES = ["/start", "/owner", "/friends/add", "/groups", "/groups/g/invite", "/groups/g/send",
               "/chat/f/send", "/conversations/batch-delete", "/identity/regenerate", "/chat/f/file"]


@pytest.mark.parametrize("path", BODY_ROUTES)
def test_a_body_too_deep_to_parse_is_not_valid_json(client, service, path):
    deep = "[" * 5000 + "]" * 5000
    resp = client.post("/api/mirel" + path, data=deep, content_type="application/json")
    assert (resp.status_code, resp.get_json()) == (400, {"error": "Request body is not valid JSON"})


@pytest.mark.parametrize("body, owner_reply, file_reply", [
    ("null", "owner_account_id required", "Request body is not valid JSON"),
    ("{bad", "owner_account_id required", "Request body is not valid JSON"),
    ("[]", "owner_account_id required", "Request body must be a JSON object"),
    ('""', "owner_account_id required", "Request body must be a JSON object"),
    ("0", "owner_account_id required", "Request body must be a JSON object"),
    ("{}", "owner_account_id required", "file_path not found"),
    ('["x"]', "Request body must be a JSON object", "Request body must be a JSON object"),
    ('{"owner_account_id": 5, "file_path": 5}', "owner_account_id must be text", "file_path must be text"),
    ('{"owner_account_id": "\\udc80", "file_path": "\\udc80"}', "owner_account_id is not valid text",
     "file_path is not valid text"),
])
def test_panel_bodies_read_false_as_empty_but_a_json_file_send_needs_an_object(
        client, service, body, owner_reply, file_reply):
    for path, error in (("/owner", owner_reply), ("/chat/f/file", file_reply)):
        resp = client.post("/api/mirel" + path, data=body, content_type="application/json")
        assert (resp.status_code, resp.get_json()) == (400, {"error": error}), path
