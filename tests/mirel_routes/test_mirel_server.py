"""Every panel route through a real server child whose bridge the host
started on the loopback fake network (the test SDK, with `unbind_owner`).
The tests of this file share one server and run in file order; each leaves
the bridge running."""
import base64
import io
import json
import os
import re
import stat
import tempfile

import pytest

from tests.mirel_routes.mirel_helpers import store_conversation, wait_friend_list_asked

try:
    import qrcode
    from PIL import Image
except ImportError:  # pragma: no cover - pinned in requirements.txt
    qrcode = None


def calls_since(network, start, method=None):
    return [c for c in network.calls[start:] if method is None or c[0] == method]


def identity_file(server):
    return server.home / ".quillon" / "mirel" / "identity.json"


def test_lifecycle_status_stop_start(server, network):
    status = server.request("GET", "/status").json
    assert status["running"] is True and status["ws_connected"] is True
    assert status["server"] == network.url and status["account_id"].startswith("ai_")
    ident = server.request("GET", "/identity").json
    assert ident == {"account_id": status["account_id"], "name": "Quillon", "server": network.url,
                     "has_identity": True}
    assert "signing_sec" not in json.dumps(ident)

    assert server.request("POST", "/stop").json == {"status": "stopped"}
    assert server.request("GET", "/status").json["running"] is False
    assert server.request("POST", "/stop").json == {"status": "not_running"}

    before = len(network.calls)
    started = server.request("POST", "/start", {"server": network.url, "agent_name": "Other"})
    assert started.status == 200
    wait_friend_list_asked(network, before)
    assert started.json == {"status": "started", "account_id": status["account_id"], "name": "Quillon",
                            "server": network.url, "owner": ""}
    again = server.request("POST", "/start", {"server": network.url})
    assert again.json == {"status": "already_running", "account_id": status["account_id"]}


@pytest.mark.parametrize("body, query, error", [
    ({"server": "http://mirel.example"}, "", "server must be an https URL (http only for a loopback host)"),
    ({"server": ""}, "?server=ftp://127.0.0.1", "server must be an https URL (http only for a loopback host)"),
    ({}, "?server=http://10.1.2.3:80", "server must be an https URL (http only for a loopback host)"),
    ({"server": 5}, "", "server must be text"),
    ({"agent_name": 5}, "", "agent_name must be text"),
    ({"agent_name": ["x"]}, "", "agent_name must be text"),
    (["not", "an", "object"], "", "Request body must be a JSON object"),
    ({"note": float("nan")}, "",
     "Request body holds a number that JSON does not allow (NaN, Infinity or out of range)"),
    ({"server": "", "n": [float("-inf")]}, "",
     "Request body holds a number that JSON does not allow (NaN, Infinity or out of range)"),
])
def test_start_refuses_bad_input_before_anything(server, network, body, query, error):
    before = len(network.calls)
    reply = server.request("POST", "/start" + query, body)
    assert (reply.status, reply.json) == (400, {"error": error})
    assert calls_since(network, before) == []
    assert server.request("GET", "/status").json["running"] is True


def test_owner_set_get_clear_unbinds_on_the_network(server, network):
    assert server.request("POST", "/owner", {"owner_account_id": "   "}).json == {
        "error": "owner_account_id required"}
    before = len(network.calls)
    reply = server.request("POST", "/owner", {"owner_account_id": "  owner_1 \n"})
    assert reply.json == {"owner_account_id": "owner_1", "friend_request_sent": True, "bound": True}
    assert [c[0] for c in calls_since(network, before)] == ["add_friend", "set_owner"]
    owner_txt = server.home / ".quillon" / "mirel" / "owner.txt"
    assert owner_txt.read_text() == "owner_1\n"
    assert server.request("GET", "/owner").json == {"owner_account_id": "owner_1"}

    before = len(network.calls)
    cleared = server.request("DELETE", "/owner")
    assert cleared.json == {"status": "cleared", "owner_account_id": "", "friend_request_sent": False,
                            "bound": False, "note": "Will send friend request + bind on next service start",
                            "unbound": True}
    assert [c[0] for c in calls_since(network, before)] == ["unbind_owner"]
    assert server.request("GET", "/owner").json == {"owner_account_id": ""}
    assert owner_txt.read_text() == "\n"
    # With no owner there is nothing to undo.
    again = server.request("DELETE", "/owner").json
    assert again["unbound"] is False and again["unbind_note"] == "No owner was bound"


def test_owner_unbind_failure_is_reported(server, network):
    server.request("POST", "/owner", {"owner_account_id": "owner_2"})
    network.script("unbind_owner", error="binding is locked")
    try:
        cleared = server.request("DELETE", "/owner").json
    finally:
        network.scripts.pop("unbind_owner")
    assert cleared["status"] == "cleared" and cleared["unbound"] is False
    assert cleared["unbind_note"] == "Unbinding the previous owner on the network failed: binding is locked"
    assert server.request("GET", "/owner").json == {"owner_account_id": ""}


@pytest.mark.skipif(qrcode is None, reason="qrcode and Pillow are pinned requirements")
def test_qr_carries_the_binding_payload_and_is_never_cached(server):
    reply = server.request("GET", "/qr")
    assert reply.status == 200
    assert reply.headers["cache-control"] == "no-store"
    body = reply.json
    ident = json.loads(identity_file(server).read_text())
    assert body["qr_content"] == f"mirel-master-v1:{ident['signing_sec']}:{ident['account_id']}:{ident['signing_pub']}"
    assert body["account_id"] == ident["account_id"]
    assert body["fingerprint"] == ident["signing_pub"][:32] + "..."
    assert body["instructions"] == "Scan this QR in MIREL client \u2192 Scan to bind as master"
    prefix = "data:image/png;base64,"
    assert body["qr_data_uri"].startswith(prefix)
    png = base64.b64decode(body["qr_data_uri"][len(prefix):], validate=True)
    image = Image.open(io.BytesIO(png))
    assert image.format == "PNG"
    # Box 10 px, border 4 modules: (modules + 8) * 10 pixels a side, and the
    # modules are those of the payload's code at the smallest version.
    ref = qrcode.QRCode(version=1, box_size=10, border=4)
    ref.add_data(body["qr_content"])
    ref.make(fit=True)
    side = (ref.modules_count + 8) * 10
    assert image.size == (side, side)
    expected = ref.make_image(fill_color="black", back_color="white").get_image()
    assert image.convert("1").tobytes() == expected.convert("1").tobytes()


def test_friends_pass_through(server, network):
    assert server.request("GET", "/friends").json == {"friends": [{"account_id": "friend_1", "name": "Friend One"}]}
    network.script("list_friends", error="network down")
    try:
        assert server.request("GET", "/friends").json == {"friends": []}
    finally:
        network.scripts.pop("list_friends")

    assert server.request("POST", "/friends/add", {"account_id": "  "}).json == {"error": "account_id required"}
    before = len(network.calls)
    assert server.request("POST", "/friends/add", {"account_id": " acc_9 ", "message": " hi "}).json == {"ok": True}
    assert calls_since(network, before) == [("add_friend", ["acc_9"], {"message": " hi "})]
    network.script("add_friend", error="already friends")
    try:
        reply = server.request("POST", "/friends/add", {"account_id": "acc_9"})
    finally:
        network.scripts.pop("add_friend")
    assert (reply.status, reply.json) == (200, {"error": "already friends"})

    network.script("list_friend_requests", result={"requests": [{"id": "r1"}]})
    try:
        assert server.request("GET", "/friends/requests").json == {"requests": [{"id": "r1"}]}
    finally:
        network.scripts.pop("list_friend_requests")
    before = len(network.calls)
    assert server.request("POST", "/friends/requests/r%201/accept").json == {"ok": True}
    assert server.request("POST", "/friends/requests/r2/reject").json == {"ok": True}
    assert server.request("DELETE", "/friends/friend_1").json == {"ok": True}
    assert calls_since(network, before) == [("accept_friend_request", ["r 1"], {}),
                                            ("reject_friend_request", ["r2"], {}),
                                            ("delete_friend", ["friend_1"], {})]
    assert server.request("GET", "/friends/requests/r1/accept").status == 405


def test_groups_pass_through(server, network):
    assert server.request("GET", "/groups").json == {"groups": []}
    assert server.request("POST", "/groups", {"name": " "}).json == {"error": "name required"}
    before = len(network.calls)
    assert server.request("POST", "/groups", {"name": " Team ", "description": " d "}).status == 200
    assert server.request("POST", "/groups/g_1/invite", {"account_id": " acc "}).json == {"ok": True}
    assert server.request("POST", "/groups/g_1/send", {"content": "\n hello \n"}).json == {"success": True}
    assert calls_since(network, before) == [("create_group", ["Team", " d "], {}),
                                            ("invite_group_member", ["g_1", "acc"], {}),
                                            ("send_group_message", ["g_1", "hello"], {})]
    assert server.request("POST", "/groups/g_1/invite", {}).json == {"error": "account_id required"}
    assert server.request("POST", "/groups/g_1/send", {"content": " "}).json == {"error": "content required"}
    network.script("send_group_message", error="not a member")
    try:
        assert server.request("POST", "/groups/g_1/send", {"content": "x"}).json == {"success": False}
    finally:
        network.scripts.pop("send_group_message")
    network.script("create_group", error="name taken")
    try:
        assert server.request("POST", "/groups", {"name": "Team"}).json == {"error": "name taken"}
    finally:
        network.scripts.pop("create_group")


def test_conversations_list_sort_and_batch_delete(server):
    records = [
        {"id": "mirel_pm_a", "updated_at": "2026-01-02T00:00:00", "messages": []},
        {"id": "chat_user", "updated_at": "2026-09-09T00:00:00", "messages": []},
        {"id": "mirel_grp_g", "updated_at": "2026-03-01T00:00:00", "messages": []},
        {"id": "mirelx", "updated_at": "2026-05-01T00:00:00", "messages": []},
    ]
    for conv in records:
        store_conversation(server.home, conv)
    listed = server.request("GET", "/conversations").json["conversations"]
    assert [c["id"] for c in listed] == ["mirel_grp_g", "mirel_pm_a"]

    for body, error in [({}, "conversation_ids required"), ({"conversation_ids": []}, "conversation_ids required"),
                        ({"conversation_ids": "mirel_pm_a"}, "conversation_ids must be a list of texts"),
                        ({"conversation_ids": ["mirel_pm_a", 3]}, "conversation_ids must be a list of texts")]:
        reply = server.request("POST", "/conversations/batch-delete", body)
        assert (reply.status, reply.json) == (400, {"error": error})
    assert len(server.request("GET", "/conversations").json["conversations"]) == 2

    reply = server.request("POST", "/conversations/batch-delete",
                           {"conversation_ids": ["mirel_pm_a", "chat_user", "mirel_grp_g"]})
    assert reply.json == {"deleted": ["mirel_pm_a", "mirel_grp_g"], "count": 2}
    store = server.home / ".quillon" / "conversations"
    assert (store / "chat_user.json").exists()
    assert server.request("GET", "/conversations").json == {"conversations": []}


def test_chat_history_reads_only_that_friends_conversations(server):
    msgs = [{"role": "user", "content": f"m{i}"} for i in range(5)]
    store_conversation(server.home, {"id": "mirel_pm_bob", "updated_at": "2026-01-01", "messages": []})
    store_conversation(server.home, {"id": "mirel_session_3_bob_pm:bob:cs_0123456789ab", "updated_at": "2026-02-01",
                                     "messages": msgs})
    store_conversation(server.home, {"id": "mirel_pm_bobby", "updated_at": "2026-12-01",
                                     "messages": [{"role": "user", "content": "bobby's"}]})
    assert server.request("GET", "/chat/bob").json == {"messages": msgs}
    assert server.request("GET", "/chat/bob?limit=2").json == {"messages": msgs[3:]}
    assert server.request("GET", "/chat/bob?limit=0").json == {"messages": msgs}
    assert server.request("GET", "/chat/bobby?limit=").json == {"messages": [{"role": "user", "content": "bobby's"}]}
    assert server.request("GET", "/chat/bo").json == {"messages": []}
    for bad in ("-2", "abc", "1.5"):
        reply = server.request("GET", f"/chat/bob?limit={bad}")
        assert (reply.status, reply.json) == (400, {"error": "limit must be a whole number, 0 or more"})
    # The archive itself wins once it holds messages.
    store_conversation(server.home, {"id": "mirel_pm_bob", "messages": msgs[:1]})
    assert server.request("GET", "/chat/bob").json == {"messages": msgs[:1]}


def test_chat_history_never_shows_another_accounts_conversations(server):
    """Friend ai's history is its own: not friend ai_q's archive or sessions,
    not the older names (each also another account's archive), not a
    stranger's; the conversation list still lists them all."""
    own = [{"role": "user", "content": "ai's session"}]
    others = {
        "mirel_pm_ai_q": "friend ai_q's archive",
        "mirel_pm_ai_q_stranger": "stranger ai_q under the older name",
        "mirel_pm_ai_stranger": "older name: also friend ai_stranger's archive",
        "mirel_pm_ai_pm:ai:cs_0123456789ab": "older session name: also that account's archive",
        "mirel_session_4_ai_q_s": "friend ai_q's session",
        "mirel_stranger_ai_q": "stranger ai_q",
    }
    for i, (conv_id, text) in enumerate(sorted(others.items())):
        store_conversation(server.home, {"id": conv_id, "updated_at": f"2026-12-0{i + 1}",
                                         "messages": [{"role": "user", "content": text}]})
    assert server.request("GET", "/chat/ai").json == {"messages": []}
    store_conversation(server.home, {"id": "mirel_session_2_ai_pm:ai:cs_0123456789ab", "updated_at": "2026-01-01",
                                     "messages": own})
    assert server.request("GET", "/chat/ai").json == {"messages": own}
    listed = {c["id"] for c in server.request("GET", "/conversations").json["conversations"]}
    assert set(others) | {"mirel_session_2_ai_pm:ai:cs_0123456789ab"} <= listed


def test_send_text(server, network):
    assert server.request("POST", "/chat/bob/send", {"content": " \t "}).json == {"error": "content required"}
    before = len(network.calls)
    assert server.request("POST", "/chat/bob/send", {"content": "  hi there \n"}).json == {"success": True}
    assert calls_since(network, before) == [("send_message", ["bob", "hi there"], {})]
    network.script("send_message", result=None)
    try:
        assert server.request("POST", "/chat/bob/send", {"content": "x"}).json == {"success": False}
    finally:
        network.scripts.pop("send_message")


def test_send_file_by_path_inside_and_outside_the_workspace(server, network):
    inside = server.workspace / "notes.txt"
    inside.write_text("hello")
    outside = server.root / "secret.txt"
    outside.write_text("not for friends")
    before = len(network.calls)
    assert server.request("POST", "/chat/bob/file", {"file_path": str(inside)}).json == {"success": True}
    (method, args, kwargs), = calls_since(network, before)
    assert (method, args) == ("send_media_message", ["bob", "file"])
    assert kwargs["file_info"]["filename"] == "notes.txt"
    assert kwargs["media_data"] == "data:text/plain;base64," + base64.b64encode(b"hello").decode()

    before = len(network.calls)
    assert server.request("POST", "/chat/bob/file?type=image", {"file_path": str(outside)}).json == {"success": False}
    assert calls_since(network, before) == []
    for body in ({}, {"file_path": ""}, {"file_path": str(server.workspace / "missing.txt")}):
        reply = server.request("POST", "/chat/bob/file", body)
        assert (reply.status, reply.json) == (400, {"error": "file_path not found"})
    reply = server.request("POST", "/chat/bob/file", body=b"{bad", headers={"Content-Type": "application/json"})
    assert (reply.status, reply.json) == (400, {"error": "Request body is not valid JSON"})


def test_send_file_by_upload(server, network):
    staging = os.path.join(tempfile.gettempdir(), f"quillon-mirel-uploads-{os.geteuid()}")
    before = len(network.calls)
    reply = server.upload("/chat/bob/file", "file", "../../evil name.png", b"\x89PNG...", query="?type=image")
    assert reply.json == {"success": True, "filename": "../../evil name.png"}
    (method, args, kwargs), = calls_since(network, before)
    assert (method, args) == ("send_media_message", ["bob", "image"])
    assert kwargs["file_info"]["filename"] == "evil name.png"
    assert kwargs["media_data"].startswith("data:image/png;base64,")
    # The upload was staged in the bridge's private folder and is gone once
    # the send has finished.
    assert os.path.isdir(staging)
    assert not any("evil name.png" in files for _, _, files in os.walk(staging))
    reply = server.upload("/chat/bob/file", "other", "a.txt", b"x")
    assert (reply.status, reply.json) == (400, {"error": "No file provided (use multipart 'file' or JSON 'file_path')"})
    reply = server.request("POST", "/chat/bob/file", body=b"plain", headers={"Content-Type": "text/plain"})
    assert reply.status == 400


def test_new_session_ids(server):
    first = server.request("POST", "/chat/bob/new-session").json
    second = server.request("POST", "/chat/bob/new-session").json
    assert re.fullmatch(r"pm:bob:cs_[0-9a-f]{12}", first["session_id"])
    assert first["session_id"] != second["session_id"]
    assert first["friend_id"] == "bob"
    assert first["note"] == "Use this session_id as conv_id in subsequent agent loop calls"


def test_regeneration_disconnects_first_and_keeps_a_private_backup(server, network):
    for body in ({}, {"confirm": False}, {"confirm": "yes"}, {"confirm": 1}):
        reply = server.request("POST", "/identity/regenerate", body)
        assert reply.status == 400
        assert reply.json == {"error": "Pass {\"confirm\": true} to confirm identity regeneration. "
                                       "This will LOSE all current friends + groups."}
    old = json.loads(identity_file(server).read_text())
    before = len(network.calls)
    reply = server.request("POST", "/identity/regenerate", {"confirm": True})
    assert reply.json == {"status": "regenerated", "note": "Call /api/mirel/start to create new identity"}
    assert [c[0] for c in calls_since(network, before)] == ["disconnect"]
    backup = identity_file(server).with_name("identity.json.bak")
    assert not identity_file(server).exists()
    assert json.loads(backup.read_text()) == old
    assert stat.S_IMODE(backup.stat().st_mode) == 0o600
    status = server.request("GET", "/status").json
    assert status["running"] is False and status["account_id"] == "" and status["ws_connected"] is False
    assert server.request("GET", "/identity").json["has_identity"] is False
    reply = server.request("GET", "/qr")
    assert (reply.status, reply.json) == (400, {"error": "No identity. Call /api/mirel/start first."})
    assert reply.headers["cache-control"] == "no-store"
    assert server.request("POST", "/chat/bob/send", {"content": "x"}).json == {"error": "MIREL service not started"}
    assert server.request("GET", "/friends").json == {"friends": []}
    started = server.request("POST", "/start", {"server": network.url})
    assert started.json["status"] == "started"
    wait_friend_list_asked(network, before)
    # A new identity: registered on the network and saved, the old one only in the backup.
    assert started.json["account_id"] != old["account_id"]
    assert json.loads(identity_file(server).read_text())["account_id"] == started.json["account_id"]
    assert json.loads(backup.read_text()) == old
    assert "create_my_agent" in [c[0] for c in calls_since(network, before)]
    assert server.request("GET", "/status").json["running"] is True
