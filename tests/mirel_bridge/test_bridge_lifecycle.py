"""The bridge loop and the service lifecycle: start_background, start, stop,
get_status and _run_on_ws_loop."""
import asyncio
import threading
import time

import pytest

from tests.mirel_bridge.bridge_helpers import bridge_lines, stop_loop


async def sleeper(seconds, box):
    await asyncio.sleep(seconds)
    box.append("done")
    return "late"


async def failing():
    raise ValueError("bad value")


def test_not_started_refuses_and_never_runs(service):
    box = []
    with pytest.raises(RuntimeError, match=r"^MIREL service not started\. Call start\(\) first\.$"):
        service._run_on_ws_loop(sleeper(0, box))
    assert box == []


def test_no_sdk_start_background(bridge, service, no_sdk):
    before = service._server_url
    record = service.start_background("https://other.invalid")
    assert record == {"status": "error", "error": "mirelSDK not installed. Install with: pip install mirelSDK"}
    assert service._server_url == before and service._running is False
    assert service._ws_loop is not None and not service._ws_loop.is_running()
    box = []
    with pytest.raises(RuntimeError, match=r"^MIREL WS event loop not running\. Start the service first\.$"):
        service._run_on_ws_loop(sleeper(0, box))
    assert box == []


def test_started_service(log, started, fake_sdk):
    core = started._core
    # The friend list is asked at the start, before anyone writes.
    deadline = time.monotonic() + 5
    while "list_friends" not in [c[0] for c in core.outbox] and time.monotonic() < deadline:
        time.sleep(0.01)
    assert [c[0] for c in core.outbox] == ["create_my_agent", "login", "connect", "list_friends"]
    assert started._running is True and core.is_connected is True
    status = started.get_status()
    assert status == {"running": True, "account_id": started._identity["account_id"], "name": "Quillon",
                      "server": "https://network.invalid", "owner": "", "ws_connected": True}
    assert list(status) == ["running", "account_id", "name", "server", "owner", "ws_connected"]
    aid = started._identity["account_id"]
    started_lines = [r.getMessage() for r in log.get_records("setup") if r.name == "quillon.mirel"]
    assert f"MIREL service started: account_id={aid[:20]}..." in started_lines
    # Already running: answered at once, nothing new.
    loop = started._ws_loop
    assert started.start_background("https://else.invalid") == {"status": "already_running", "account_id": aid}
    assert started._ws_loop is loop
    assert started._run_on_ws_loop(started.start("https://else.invalid")) == {
        "status": "already_running", "account_id": aid}
    assert started._server_url == "https://network.invalid"


def test_run_on_ws_loop_results_errors_and_time_out(started):
    assert started._run_on_ws_loop(sleeper(0, [])) == "late"
    with pytest.raises(ValueError, match="^bad value$"):
        started._run_on_ws_loop(failing())
    box = []
    begun = time.monotonic()
    with pytest.raises(TimeoutError):
        started._run_on_ws_loop(sleeper(0.5, box), timeout=0.1)
    assert time.monotonic() - begun < 0.45
    assert box == []
    time.sleep(0.6)
    assert box == ["done"]  # it ran on to its end
    with pytest.raises(TypeError):
        started._run_on_ws_loop("not a coroutine")


def test_stop_start_on_one_loop_without_a_new_thread(started, fake_sdk):
    loop = started._ws_loop

    def threads_but_the_executors():
        # (The loop's executor, which writes the friend list each start
        # keeps, adds a worker when it has none idle.)
        return len([t for t in threading.enumerate() if not t.name.startswith("asyncio_")])

    threads = threads_but_the_executors()
    assert started._run_on_ws_loop(started.stop()) == {"status": "stopped"}
    assert started.get_status()["ws_connected"] is False and started._running is False
    assert started._run_on_ws_loop(started.stop()) == {"status": "not_running"}
    record = started._run_on_ws_loop(started.start("https://network.invalid"))
    assert record["status"] == "started"
    # A stopped service started from the host again reuses the live loop.
    assert started._run_on_ws_loop(started.stop())["status"] == "stopped"
    assert started.start_background("https://network.invalid")["status"] == "started"
    assert started._ws_loop is loop and threads_but_the_executors() == threads
    core = started._core
    assert len(fake_sdk.MIRELCore.instances) == 1
    # The token from the first login is kept: no second login.
    calls = [c[0] for c in core.outbox]
    assert [c for c in calls if c != "list_friends"] == ["create_my_agent", "login", "connect", "disconnect",
                                                        "connect", "disconnect", "connect"]
    assert 2 <= calls.count("list_friends") <= 3  # one per start (the last may still be on its way)
    # One set of callbacks per client, however often it connects.
    assert [len(v) for v in core.callbacks.values()] == [1, 1, 1, 1]


def test_new_server_url_replaces_the_client(started, fake_sdk):
    old = started._core
    started._run_on_ws_loop(started.stop())
    record = started._run_on_ws_loop(started.start("https://second.invalid"))
    assert record["status"] == "started" and record["server"] == "https://second.invalid"
    assert started._core is not old and started._core.server == "https://second.invalid"
    assert old.outbox[-1][0] == "disconnect" and old.is_connected is False
    assert record["account_id"] == fake_sdk.MIRELCore.instances[0].db.get_agent()["account_id"]


@pytest.mark.parametrize("method", ["login", "connect"])
def test_failed_login_or_connect(service, fake_sdk, method, log):
    fake_sdk.MIRELCore.preset = {method: fake_sdk.Script(raise_=ConnectionError(f"{method} refused"))}
    record = service.start_background("https://new.invalid")
    assert record == {"status": "error", "error": f"{method} refused"}
    assert service._running is False and service._server_url == "https://new.invalid"
    assert not service._ws_loop.is_running()
    assert f"MIREL start failed: {method} refused" in bridge_lines(log, "ERROR")


def test_secrets_are_blanked_in_error_records(service, fake_sdk, log):
    fake_sdk.MIRELCore.preset = {"connect": fake_sdk.Script(raise_=ConnectionError("refused"))}
    asyncio.run(service.get_or_create_identity())  # the identity, then a failing start
    service._core.access_token = "tok-secret-123"
    secret = service._identity["signing_sec"]
    service._core.script["connect"] = fake_sdk.Script(
        raise_=ConnectionError(f"refused token tok-secret-123 key {secret}"))
    record = service.start_background(service._server_url)  # the same server: the same client
    assert record == {"status": "error", "error": "refused token [redacted] key [redacted]"}
    assert all(secret not in line and "tok-secret-123" not in line for line in bridge_lines(log))


def test_a_piece_of_a_secret_is_blanked_too(started, fake_sdk, log):
    core = started._core
    core.access_token = "tok_d7e1f6b6c0ffee42"
    core.script["list_groups"] = fake_sdk.Script(raise_=RuntimeError("SDK error: bearer=tok_d7e1f6b6 refused"))
    assert started._run_on_ws_loop(started.list_groups()) == []
    assert "list_groups failed: SDK error: bearer=[redacted] refused" in bridge_lines(log, "ERROR")
    piece = started._identity["signing_sec"][4:16]
    assert started._redact_secrets(f"sig={piece}; tok_d7e") == "sig=[redacted]; tok_d7e"


def test_token_held_means_no_login_and_owner_bind_failure_is_logged(service, home, fake_sdk, log):
    service.set_owner("owner_9")
    asyncio.run(service.get_or_create_identity())
    core = service._core
    core.access_token = "tok-held"
    core.script["set_owner"] = fake_sdk.Script(raise_=RuntimeError("not allowed"))
    service._identity["name"] = ""
    record = service.start_background(service._server_url)
    assert record == {"status": "started", "account_id": service._identity["account_id"], "name": "Quillon",
                      "server": service._server_url, "owner": "owner_9"}
    assert service.get_status()["name"] == ""
    assert "login" not in [c[0] for c in core.outbox]
    assert "Owner bind failed (non-fatal): not allowed" in bridge_lines(log, "WARNING")


def test_stop_without_a_client(service):
    service._running = True
    assert asyncio.run(service.stop()) == {"status": "stopped"}
    assert service._running is False


def test_stop_always_stops_and_start_connects_again(started, fake_sdk, log):
    # The connection dropped and the client's disconnect now raises: the
    # service stops all the same and a later start connects again.
    core = started._core
    core.is_connected = False
    core.script["disconnect"] = fake_sdk.Script(raise_=OSError("socket gone"))
    assert started._run_on_ws_loop(started.stop()) == {"status": "stopped"}
    assert started._running is False
    assert "MIREL disconnect failed while stopping: socket gone" in bridge_lines(log, "WARNING")
    assert bridge_lines(log, "ERROR") == []
    record = started._run_on_ws_loop(started.start("https://network.invalid"))
    assert record["status"] == "started" and started._running is True
    calls = [c[0] for c in core.outbox if c[0] != "list_friends"]
    assert calls[-2:] == ["disconnect", "connect"] and core.is_connected is True


def test_start_background_answers_without_waiting_for_a_failure(service, bridge, monkeypatch):
    # A start that fails outside the Exception family still ends the wait.
    async def interrupted(self, server_url="x"):
        raise KeyboardInterrupt

    monkeypatch.setattr(bridge, "_START_WAIT_SEC", 30)
    monkeypatch.setattr(type(service), "start", interrupted)
    begun = time.monotonic()
    record = service.start_background("https://new.invalid")
    assert time.monotonic() - begun < 5
    assert record == {"status": "error", "error": "unknown"}
    assert not service._ws_loop.is_running()


def test_a_late_start_still_brings_the_service_up(service, fake_sdk, bridge, monkeypatch):
    fake_sdk.MIRELCore.preset = {"connect": fake_sdk.Script(delay=1.0)}
    monkeypatch.setattr(bridge, "_START_WAIT_SEC", 0.2)
    assert service.start_background("https://new.invalid") == {"status": "error", "error": "unknown"}
    loop = service._ws_loop
    deadline = time.monotonic() + 5
    while not service._running and time.monotonic() < deadline:
        time.sleep(0.02)
    assert service._running is True and loop.is_running()  # the late start succeeded


@pytest.mark.parametrize("wait", [-1, float("nan"), "10"])
def test_a_start_wait_that_is_no_wait_keeps_its_default(service, fake_sdk, bridge, monkeypatch, wait):
    # A value that is no number of seconds is refused: start_background
    # waits its default and answers the start, not an "unknown" error.
    fake_sdk.MIRELCore.preset = {"connect": fake_sdk.Script(delay=0.3)}
    monkeypatch.setattr(bridge, "_START_WAIT_SEC", wait)
    assert service.start_background("https://new.invalid")["status"] == "started"


def agents_and_connects(fake_sdk):
    calls = [c[0] for core in fake_sdk.MIRELCore.instances for c in core.outbox]
    return calls.count("create_my_agent"), calls.count("connect")


DOORS = {
    "host": lambda svc: svc.start_background("https://network.invalid"),
    "panel": lambda svc: svc._run_on_ws_loop(svc.start("https://network.invalid")),
}


@pytest.mark.parametrize("first, second", [("host", "panel"), ("panel", "panel"), ("panel", "host"),
                                           ("host", "host")])
def test_overlapping_starts_register_and_connect_once(service, fake_sdk, first, second):
    # The second start arrives while the first registers the agent: it
    # waits for the first and answers the same record.
    fake_sdk.MIRELCore.preset = {"create_my_agent": fake_sdk.Script(delay=0.4)}
    answers = {}
    thread = threading.Thread(target=lambda: answers.setdefault("first", DOORS[first](service)))
    thread.start()
    deadline = time.monotonic() + 5
    while agents_and_connects(fake_sdk)[0] == 0 and time.monotonic() < deadline:
        time.sleep(0.01)
    answers["second"] = DOORS[second](service)
    thread.join(10)
    assert answers["first"]["status"] == "started", answers
    assert answers["second"] == answers["first"]
    assert agents_and_connects(fake_sdk) == (1, 1)
    assert len(fake_sdk.MIRELCore.instances) == 1
    assert service.get_status()["account_id"] == answers["first"]["account_id"]


def test_starts_of_a_stopped_service_connect_once(started, fake_sdk):
    started._run_on_ws_loop(started.stop())
    started._core.script["connect"] = fake_sdk.Script(delay=0.3)
    answers = []
    threads = [threading.Thread(target=lambda: answers.append(DOORS["panel"](started))) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    assert [a["status"] for a in answers] == ["started"] * 3 and answers[0] == answers[1] == answers[2]
    assert [c[0] for c in started._core.outbox].count("connect") == 2  # the first start and this one


def test_panel_start_after_a_failed_boot_start_makes_a_fresh_loop(service, fake_sdk):
    fake_sdk.MIRELCore.preset = {"connect": fake_sdk.Script(raise_=ConnectionError("no network"))}
    assert service.start_background("https://network.invalid") == {"status": "error", "error": "no network"}
    dead = service._ws_loop
    assert not dead.is_running()
    with pytest.raises(RuntimeError, match="^MIREL WS event loop not running"):
        service._run_on_ws_loop(service.list_friends())
    service._core.script.pop("connect")  # the network is back
    record = service._run_on_ws_loop(service.start("https://network.invalid"))
    assert record["status"] == "started"
    assert service._ws_loop is not dead and service._ws_loop.is_running()
    assert service._run_on_ws_loop(service.list_friends()) == [{"account_id": "friend_1", "name": "Friend One"}]


def test_panel_start_before_any_loop(service, fake_sdk):
    assert service._run_on_ws_loop(service.start("https://network.invalid"))["status"] == "started"
    assert service._ws_loop.is_running() and service._running is True


@pytest.fixture
def quick_watch(bridge, monkeypatch):
    monkeypatch.setattr(bridge, "_CONNECTION_CHECK_SEC", 0.02, raising=False)
    monkeypatch.setattr(bridge, "_RECONNECT_FIRST_SEC", 0.05, raising=False)
    monkeypatch.setattr(bridge, "_RECONNECT_MAX_SEC", 0.2, raising=False)


def wait_until(check, timeout=5):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return True
        time.sleep(0.01)
    return False


def test_a_dropped_connection_is_retried_with_growing_bounded_waits(service, fake_sdk, quick_watch, log):
    assert service.start_background("https://network.invalid")["status"] == "started"
    core = service._core
    attempts = []

    async def refused():
        attempts.append(time.monotonic())
        raise ConnectionError("network unreachable")

    core.connect = refused
    core.is_connected = False
    assert wait_until(lambda: len(attempts) >= 5)
    status = service.get_status()
    assert status["running"] is True and status["ws_connected"] is False
    assert status["reconnecting"] is True and status["failed_attempts"] >= 4
    assert status["last_error"] == "network unreachable" and 0 <= status["retry_in"] <= 0.2
    gaps = [b - a for a, b in zip(attempts, attempts[1:])]
    assert gaps[0] >= 0.09 and max(gaps) < 0.6  # doubling from 0.1, never far past the 0.2 cap
    assert "MIREL connection lost; reconnecting" in bridge_lines(log, "WARNING")
    assert any(line.startswith("MIREL reconnect failed: network unreachable (next attempt in 0.")
               for line in bridge_lines(log, "WARNING"))

    del core.connect  # the network is back: the client's own connect works again
    assert wait_until(lambda: core.is_connected and "reconnecting" not in service.get_status())
    assert service.get_status()["ws_connected"] is True
    # The status changes just before the line is logged, on the loop's thread.
    assert wait_until(lambda: "MIREL reconnected" in bridge_lines(log, "INFO"))


def test_stop_ends_the_retrying(service, fake_sdk, quick_watch):
    assert service.start_background("https://network.invalid")["status"] == "started"
    core = service._core
    core.script["connect"] = fake_sdk.Script(raise_=ConnectionError("down"))
    core.is_connected = False
    assert wait_until(lambda: service.get_status().get("failed_attempts", 0) >= 2)
    assert service._run_on_ws_loop(service.stop()) == {"status": "stopped"}
    tried = [c[0] for c in core.outbox].count("connect")
    time.sleep(0.3)
    assert [c[0] for c in core.outbox].count("connect") == tried
    assert "reconnecting" not in service.get_status()


def test_a_connection_back_by_itself_needs_no_attempt(service, fake_sdk, quick_watch):
    assert service.start_background("https://network.invalid")["status"] == "started"
    core = service._core
    core.is_connected = False
    assert wait_until(lambda: service.get_status().get("reconnecting") is True)
    core.is_connected = True
    assert wait_until(lambda: "reconnecting" not in service.get_status())
    assert [c[0] for c in core.outbox].count("connect") == 1


def test_retire_client_disconnects_and_drops_it(started, fake_sdk, log):
    old = started._core
    old.script["disconnect"] = fake_sdk.Script(raise_=OSError("already closed"))
    assert started._run_on_ws_loop(started._retire_client()) is True
    assert started._core is None and started._running is False
    assert old.outbox[-1][0] == "disconnect"
    assert bridge_lines(log, "WARNING") == ["Disconnecting the previous MIREL client failed: already closed"]
    assert started._run_on_ws_loop(started._retire_client()) is False
    # A later start makes a new client and finds the same agent again.
    aid = started._identity["account_id"]
    started._identity = {}
    record = started._run_on_ws_loop(started.start("https://network.invalid"))
    assert record["status"] == "started" and record["account_id"] == aid
    assert started._core is not old and len(fake_sdk.MIRELCore.instances) == 2


def test_no_thread_is_an_error_record(service, monkeypatch, log):
    import threading as threading_module

    class NoThread:
        def __init__(self, **kwargs):
            pass

        def start(self):
            raise RuntimeError("can't start new thread")

    monkeypatch.setattr(threading_module, "Thread", NoThread)
    assert service.start_background("https://x.invalid") == {"status": "error", "error": "can't start new thread"}
    assert bridge_lines(log, "ERROR") == ["start_background failed: can't start new thread"]
    assert not service._ws_loop.is_running()
    with pytest.raises(RuntimeError, match="^MIREL WS event loop not running"):
        service._run_on_ws_loop(sleeper(0, []))
