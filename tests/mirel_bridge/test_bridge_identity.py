"""The agent's identity (data.db, the SDK, registration, identity.json) and
the owner (owner.txt, binding on the network)."""
import asyncio
import json
import os
import sqlite3
import stat

import pytest

from tests.mirel_bridge.bridge_helpers import bridge_lines, run_child

AGENT = {"account_id": "ai_" + "a" * 30, "name": "Bot", "signing_pub": "pub", "signing_sec": "sec-value"}


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def mirel_dir(home):
    return home / ".quillon" / "mirel"


def add_rows(home, rows, columns=("account_id", "name", "signing_pub", "signing_sec")):
    mirel_dir(home).mkdir(parents=True, exist_ok=True)
    conn = sqlite3.connect(mirel_dir(home) / "data.db")
    conn.execute(f"CREATE TABLE IF NOT EXISTS agents ({', '.join(columns)})")
    for row in rows:
        conn.execute(f"INSERT INTO agents VALUES ({', '.join('?' * len(columns))})", row)
    conn.commit()
    conn.close()


def lookup(svc, name="Quillon"):
    return asyncio.run(svc.get_or_create_identity(name))


def test_identity_created_once_and_reused_by_a_new_process(tmp_path):
    code = (
        "import asyncio, json, mirel_bridge as m\n"
        "s = m.get_service()\n"
        "ident = asyncio.run(s.get_or_create_identity('Quillon'))\n"
        "print(json.dumps(ident))\n"
        "print(len(m._MIRELCore.instances[-1].outbox))\n"
    )
    first = run_child(code.replace("print(len", "import mirelSDK; print(len"), tmp_path)
    assert first.returncode == 0, first.stderr
    ident = json.loads(first.stdout.splitlines()[0])
    assert list(ident) == ["account_id", "name", "signing_pub", "signing_sec"]
    assert ident["account_id"].startswith("ai_") and ident["name"] == "Quillon"
    path = mirel_dir(tmp_path) / "identity.json"
    assert path.read_text(encoding="utf-8") == json.dumps(ident, indent=2, ensure_ascii=False)
    assert mode(path) == 0o600 and mode(mirel_dir(tmp_path)) == 0o700
    assert first.stdout.splitlines()[1] == "1"  # create_my_agent

    second = run_child(code.replace("print(len", "import mirelSDK; print(len"), tmp_path)
    assert second.returncode == 0, second.stderr
    assert json.loads(second.stdout.splitlines()[0]) == ident
    assert second.stdout.splitlines()[1] == "0"  # found in data.db: nothing registered


def test_cached_identity_answers_without_a_client(service, fake_sdk, log):
    first = lookup(service)
    log.clear()
    assert lookup(service) is first
    assert len(fake_sdk.MIRELCore.instances) == 1 and bridge_lines(log) == []


def test_newest_db_row_is_loaded_with_all_its_columns(service, home, fake_sdk, log):
    columns = ("account_id", "name", "signing_pub", "signing_sec", "extra")
    add_rows(home, [("ai_old", "Old", "p1", "s1", 1), ("ai_new", None, "p2", "s2", 7), ("xx_other", "X", "p", "s", 3)],
             columns)
    ident = lookup(service, "Given")
    assert ident == {"account_id": "ai_new", "name": None, "signing_pub": "p2", "signing_sec": "s2"}
    core = fake_sdk.MIRELCore.instances[-1]
    assert core._agent == {"account_id": "ai_new", "name": None, "signing_pub": "p2", "signing_sec": "s2",
                           "extra": 7}
    assert core.db.current == "ai_new" and core.outbox == []
    assert bridge_lines(log, "INFO") == ["Found registered agent in DB: ai_new...",
                                         "Loaded existing MIREL identity from DB: account_id=ai_new..."]
    assert not (mirel_dir(home) / "identity.json").exists()


def test_a_requested_new_identity_skips_the_stored_agent_until_one_is_registered(service, home, fake_sdk):
    add_rows(home, [(AGENT["account_id"], AGENT["name"], AGENT["signing_pub"], AGENT["signing_sec"])])
    request = mirel_dir(home) / "identity.regenerate"
    request.write_text("")
    fake_sdk.MIRELCore.preset = {"create_my_agent": fake_sdk.Script(raise_=ConnectionError("offline"))}
    with pytest.raises(ConnectionError, match="^offline$"):
        lookup(service)
    assert request.exists() and service._identity == {}  # still asked for
    fake_sdk.MIRELCore.preset = {}
    ident = lookup(service)
    assert ident["account_id"] != AGENT["account_id"] and not request.exists()
    assert json.loads((mirel_dir(home) / "identity.json").read_text()) == ident
    service._identity = {}
    assert lookup(service)["account_id"] == ident["account_id"]  # the new agent is the stored one now


def test_db_row_without_a_name_column_gets_the_given_name(service, home):
    add_rows(home, [("ai_" + "x" * 40, "p", "s")], ("account_id", "signing_pub", "signing_sec"))
    assert lookup(service, "Given")["name"] == "Given"


def test_row_without_secret_registers_without_asking_the_sdk(service, home, fake_sdk):
    add_rows(home, [("ai_nosec", "N", "p", "")])
    fake_sdk.MIRELCore.preset = {}
    ident = lookup(service)
    core = fake_sdk.MIRELCore.instances[-1]
    assert [c[0] for c in core.outbox] == ["create_my_agent"]
    assert ident["account_id"] != "ai_nosec"


@pytest.mark.parametrize("answer,raises", [
    (None, None), (0, None), ({"account_id": "_pending_1", "signing_sec": "s"}, None), (None, RuntimeError("db")),
])
def test_sdk_record_that_does_not_count_leads_to_registration(service, home, fake_sdk, monkeypatch, answer, raises):
    real_init = fake_sdk.MIRELCore.__init__

    def init(self, **kw):
        real_init(self, **kw)
        self.db.get_agent_script = fake_sdk.Script(result=answer, raise_=raises, has_result=True)

    monkeypatch.setattr(fake_sdk.MIRELCore, "__init__", init)
    mirel_dir(home).mkdir(parents=True, exist_ok=True)
    sqlite3.connect(mirel_dir(home) / "data.db").close()  # no agents table yet
    ident = lookup(service)
    assert [c[0] for c in fake_sdk.MIRELCore.instances[-1].outbox] == ["create_my_agent"]
    assert json.loads((mirel_dir(home) / "identity.json").read_text()) == ident


def test_sdk_stored_agent_is_loaded_with_the_default_name(service, home, fake_sdk, monkeypatch, log):
    stored = {"account_id": "ai_sdk", "signing_pub": "p", "signing_sec": "s", "token": "t"}
    real_init = fake_sdk.MIRELCore.__init__

    def init(self, **kw):
        real_init(self, **kw)
        self.db.get_agent_script = fake_sdk.Script(result=stored)

    monkeypatch.setattr(fake_sdk.MIRELCore, "__init__", init)
    mirel_dir(home).mkdir(parents=True, exist_ok=True)
    sqlite3.connect(mirel_dir(home) / "data.db").close()
    ident = lookup(service, "Agent")
    assert ident == {"account_id": "ai_sdk", "name": "Agent", "signing_pub": "p", "signing_sec": "s"}
    assert fake_sdk.MIRELCore.instances[-1]._agent is stored
    assert "DB agent query failed: no such table: agents" in bridge_lines(log, "WARNING")


def test_no_sdk_raises_at_the_await(service, bridge, no_sdk):
    coro = service.get_or_create_identity()
    with pytest.raises(RuntimeError, match="^mirelSDK not installed$"):
        asyncio.run(coro)


def test_old_client_is_disconnected_before_a_new_one(service, fake_sdk):
    lookup(service)
    old = fake_sdk.MIRELCore.instances[-1]
    service._identity = {}
    lookup(service)
    assert [c[0] for c in old.outbox][-1] == "disconnect"
    assert service._core is fake_sdk.MIRELCore.instances[-1] and service._core is not old


def test_load_identity_cases(service, home, log):
    path = mirel_dir(home) / "identity.json"
    assert service._load_identity() == {}
    assert bridge_lines(log) == []
    path.write_text("[1]")
    assert service._load_identity() == {}
    assert bridge_lines(log, "WARNING") == ["Failed to load MIREL identity: Expected dict, got list"]
    path.write_text("null")
    assert service._load_identity() is None
    path.write_text('{"account_id": "x"}')
    assert service._load_identity() == {"account_id": "x"}


def test_save_identity_is_private_and_exact(service, home):
    path = mirel_dir(home) / "identity.json"
    path.write_text("old")
    os.chmod(path, 0o644)
    os.chmod(mirel_dir(home), 0o755)
    service._save_identity({"account_id": "ai_1", "name": "名字", "signing_pub": "p", "signing_sec": "s"})
    assert path.read_text(encoding="utf-8") == (
        '{\n  "account_id": "ai_1",\n  "name": "名字",\n  "signing_pub": "p",\n  "signing_sec": "s"\n}')
    assert mode(path) == 0o600 and mode(mirel_dir(home)) == 0o700
    assert sorted(os.listdir(mirel_dir(home))) == ["identity.json"]


class TestOwner:
    def test_stored_and_read_back(self, bridge, service, home):
        assert service.set_owner("  abc  ") == {
            "owner_account_id": "abc", "friend_request_sent": False, "bound": False,
            "note": "Will send friend request + bind on next service start"}
        path = mirel_dir(home) / "owner.txt"
        assert path.read_text() == "abc\n" and mode(path) == 0o600
        assert service.get_owner() == "abc"
        assert bridge.MIRELService()._owner_account_id == "abc"
        assert service.set_owner("")["owner_account_id"] == ""
        assert path.read_text() == "\n" and service.get_owner() == ""

    def test_wrong_type_writes_nothing(self, service, home):
        with pytest.raises(TypeError):
            service.set_owner(None)
        assert not (mirel_dir(home) / "owner.txt").exists()

    def test_get_owner_of_a_wrong_type(self, service):
        service._owner_account_id = 5
        with pytest.raises(TypeError, match="^Expected str, got int$"):
            service.get_owner()

    def test_not_running_makes_no_network_call(self, service, fake_sdk):
        lookup(service)
        result = service.set_owner("owner_1")
        assert result["note"] == "Will send friend request + bind on next service start"
        assert fake_sdk.MIRELCore.instances[-1].outbox == [("create_my_agent", ("Quillon",), {})]

    @pytest.mark.parametrize("script,sent", [
        ({"result": {"error": "already friends"}}, False),
        ({"result": {"ok": True}}, True),
        ({"result": "done"}, True),
        ({"result": None, "has_result": True}, True),
        ({"raise_": RuntimeError("no route")}, "already_friends_or_error"),
    ])
    def test_running_befriends_and_binds(self, started, fake_sdk, log, script, sent):
        core = started._core
        core.script["add_friend"] = fake_sdk.Script(**script)
        result = started.set_owner("owner_1")
        assert result == {"owner_account_id": "owner_1", "friend_request_sent": sent, "bound": True}
        assert [c for c in core.outbox if c[0] in ("add_friend", "set_owner")] == [
            ("add_friend", ("owner_1",), {"message": "Quillon MIREL Agent"}), ("set_owner", ("owner_1",), {})]
        infos = bridge_lines(log, "INFO")
        assert ("Friend request sent to owner: owner_1" in infos) == (sent != "already_friends_or_error")
        assert "Owner bound: owner_1" in infos

    def test_time_out_and_failed_bind(self, bridge, started, fake_sdk, log, monkeypatch):
        monkeypatch.setattr(bridge, "_WS_CALL_TIMEOUT_SEC", 0.2)
        core = started._core
        core.script["add_friend"] = fake_sdk.Script(delay=1)
        core.script["set_owner"] = fake_sdk.Script(raise_=RuntimeError("bind refused"))
        result = started.set_owner("owner_2")
        assert result == {"owner_account_id": "owner_2", "friend_request_sent": "already_friends_or_error",
                          "bound": False}
        warnings = bridge_lines(log, "WARNING")
        assert warnings == ["Friend request to owner failed (may already be friends): ",
                            "Owner bind failed (non-fatal): bind refused"]
