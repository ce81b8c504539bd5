"""Loading, the SDK loader, the singleton, argument checks and the coroutine
type every coroutine method returns."""
import asyncio
import sys
import threading
import types

import pytest

from tests.mirel_bridge.bridge_helpers import bridge_lines, run_child


def test_loading_touches_nothing(tmp_path):
    proc = run_child(
        "import sys, os, mirel_bridge as m\n"
        "print(m._MIREL_AVAILABLE, m._MIRELCore, m._service)\n"
        "print(m._GROUP_COOLDOWN_SEC, m._GROUP_WINDOW_SEC, m._GROUP_MAX_REPLIES, m._GROUP_MAX_REPLIES_MENTIONED)\n"
        "print(m.logger.name, m.logger.level, m.logger.handlers)\n"
        "print(any(n in sys.modules for n in ('mirel', 'mirelSDK', 'mirel_sdk')))\n"
        "print(sorted(os.listdir(os.environ['HOME'])))\n"
        "print(len(m.MIRELService._GROUP_SYSTEM_PROMPT), m.MIRELService.__bases__)\n"
        "print('asyncio' in sys.modules)\n"
        "import asyncio\n"
        "print(m.asyncio is asyncio, 'asyncio' in dir(m))\n",
        tmp_path,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "False None None",
        "10 300 10 20",
        "quillon.mirel 0 []",
        "False",
        "[]",
        "1529 (<class 'object'>,)",
        "False",  # asyncio waits for the first start
        "True True",
    ]


def test_module_attributes_other_than_asyncio_are_missing(bridge):
    with pytest.raises(AttributeError, match="^module 'mirel_bridge' has no attribute 'nothing_here'$"):
        bridge.nothing_here
    assert not hasattr(bridge, "also_missing")


def test_loading_a_second_module_object_is_refused(tmp_path):
    proc = run_child(
        "import importlib, importlib.machinery, importlib.util, sys\n"
        "import mirel_bridge as m\n"
        "del sys.modules['mirel_bridge']\n"
        "print(importlib.import_module('mirel_bridge') is m)\n"
        "loader = importlib.machinery.ExtensionFileLoader('other.mirel_bridge', m.__file__)\n"
        "spec = importlib.util.spec_from_file_location('other.mirel_bridge', m.__file__, loader=loader)\n"
        "try:\n"
        "    loader.exec_module(importlib.util.module_from_spec(spec))\n"
        "except BaseException as e:\n"
        "    print(type(e).__name__, e)\n",
        tmp_path,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "True",
        "RuntimeError Module 'mirel_bridge' has already been imported. Re-initialisation is not supported.",
    ]


def test_no_sdk_warns_every_time(bridge, no_sdk, log):
    assert bridge._ensure_mirel() is False
    assert bridge._ensure_mirel() is False
    warnings = bridge_lines(log, "WARNING")
    assert len(warnings) == 2
    assert warnings[0] == (
        "mirelSDK not installed (tried: mirel, mirelSDK, mirel_sdk).\nInstall with: pip install mirelSDK\n"
        "Errors:\n  mirel: No module named 'mirel'\n  mirelSDK: No module named 'mirelSDK'\n"
        "  mirel_sdk: No module named 'mirel_sdk'"
    )


def test_sdk_found_under_a_later_name(bridge, no_sdk, monkeypatch, log):
    class Core:
        pass

    monkeypatch.setitem(sys.modules, "mirel", types.ModuleType("mirel"))  # no MIRELCore in it
    sdk = types.ModuleType("mirelSDK")
    sdk.MIRELCore = Core
    monkeypatch.setitem(sys.modules, "mirelSDK", sdk)
    assert bridge._ensure_mirel() is True
    assert bridge._MIRELCore is Core and bridge._MIREL_AVAILABLE is True
    assert bridge_lines(log) == ["mirelSDK loaded successfully from module 'mirelSDK'"]
    monkeypatch.delitem(sys.modules, "mirelSDK")
    assert bridge._ensure_mirel() is True  # remembered: nothing imported again
    assert len(bridge_lines(log)) == 1


def test_sdk_import_failing_otherwise_propagates(bridge, no_sdk, monkeypatch, log):
    real_import = __import__

    def fake_import(name, *args, **kwargs):
        if name == "mirel":
            raise ValueError("broken SDK")
        if name in ("mirelSDK", "mirel_sdk"):
            raise AssertionError("a later name was tried")
        return real_import(name, *args, **kwargs)

    monkeypatch.setattr("builtins.__import__", fake_import)
    with pytest.raises(ValueError, match="^broken SDK$"):
        bridge._ensure_mirel()
    assert bridge_lines(log) == []


def test_get_service_is_one_object_for_racing_threads(bridge, home, monkeypatch):
    monkeypatch.setattr(bridge, "_service", None)
    made = []
    barrier = threading.Barrier(8)

    def take():
        barrier.wait()
        made.append(bridge.get_service())

    threads = [threading.Thread(target=take) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(made) == 8 and all(s is made[0] for s in made)
    assert bridge.get_service() is made[0]


def test_get_service_failure_leaves_the_slot_empty(bridge, home, monkeypatch):
    monkeypatch.setattr(bridge, "_service", None)
    (home / ".quillon").write_text("a file where the folder goes")
    with pytest.raises(OSError):
        bridge.get_service()
    assert bridge._service is None
    (home / ".quillon").unlink()
    assert bridge.get_service() is bridge._service


def test_new_service_fields(bridge, home):
    mirel = home / ".quillon" / "mirel"
    mirel.mkdir(parents=True)
    (mirel / "owner.txt").write_text("  owner_1  \n")
    svc = bridge.MIRELService()
    assert svc._owner_account_id == "owner_1"
    assert (svc._core, svc._identity, svc._running, svc._agent_name) == (None, {}, False, "Quillon")
    assert (svc._loop, svc._loop_thread, svc._on_status_change, svc._ws_loop) == (None, None, None, None)
    assert svc._processed_msg_ids == set() and svc._stream_cancelled == {}
    assert svc._group_last_reply == {} and svc._group_reply_counts == {} and svc._stream_chunk_buffer == {}
    locks = [svc._processed_msg_ids_lock, svc._stream_cancelled_lock, svc._group_rate_lock,
             svc._stream_chunk_buffer_lock]
    assert len({id(lk) for lk in locks}) == 4
    assert all(type(lk) is type(threading.Lock()) for lk in locks)
    assert svc.get_status() == {"running": False, "account_id": "", "name": "", "server": svc._server_url,
                                "owner": "owner_1", "ws_connected": False}


CALL_ERRORS = [
    (lambda b, s: b._ensure_mirel(1), "_ensure_mirel() takes no arguments (1 given)"),
    (lambda b, s: b.get_service(x=1), "get_service() takes no keyword arguments"),
    (lambda b, s: b._identity_path(1, 2), "_identity_path() takes no arguments (2 given)"),
    (lambda b, s: b.MIRELService(1), "__init__() takes exactly 1 positional argument (2 given)"),
    (lambda b, s: b.MIRELService(x=1), "__init__() got an unexpected keyword argument 'x'"),
    (lambda b, s: s._run_on_ws_loop(), "_run_on_ws_loop() takes at least 2 positional arguments (1 given)"),
    (lambda b, s: s._run_on_ws_loop(timeout=3), "_run_on_ws_loop() takes at least 2 positional arguments (1 given)"),
    (lambda b, s: s._run_on_ws_loop(1, 2, 3), "_run_on_ws_loop() takes at most 3 positional arguments (4 given)"),
    (lambda b, s: s._run_on_ws_loop(None, coro=None), "_run_on_ws_loop() got multiple values for keyword argument 'coro'"),
    (lambda b, s: s.start(None), "Argument 'server_url' has incorrect type (expected str, got NoneType)"),
    (lambda b, s: s.start_background(5), "Argument 'server_url' has incorrect type (expected str, got int)"),
    (lambda b, s: s.stop(1), "stop() takes exactly 1 positional argument (2 given)"),
    (lambda b, s: s.get_or_create_identity(agent_name=b"x"),
     "Argument 'agent_name' has incorrect type (expected str, got bytes)"),
    (lambda b, s: s._save_identity([]), "Argument 'identity' has incorrect type (expected dict, got list)"),
    (lambda b, s: s.set_owner(None), "Argument 'owner_account_id' has incorrect type (expected str, got NoneType)"),
    (lambda b, s: s.create_group("n", description=None),
     "Argument 'description' has incorrect type (expected str, got NoneType)"),
    (lambda b, s: s.get_chat_history("f", "5"), "Argument 'limit' has incorrect type (expected int, got str)"),
    (lambda b, s: s.send_file("f", 3), "Argument 'file_path' has incorrect type (expected str, got int)"),
    (lambda b, s: s.send_file("f"), "send_file() takes at least 3 positional arguments (2 given)"),
    (lambda b, s: s.send_file("f", "p", msg_type="file", friend_id="x"),
     "send_file() got multiple values for keyword argument 'friend_id'"),
]


@pytest.mark.parametrize("call,message", CALL_ERRORS)
def test_argument_errors_come_at_the_call(bridge, service, call, message):
    with pytest.raises(TypeError) as info:
        call(bridge, service)
    assert str(info.value) == message


def test_text_subclass_is_refused_with_a_note(service):
    class Text(str):
        pass

    with pytest.raises(TypeError) as info:
        service.add_friend(Text("x"))
    assert str(info.value) == "Argument 'account_id' has incorrect type (expected str, got Text)"
    assert info.value.__notes__


class TestCoroutineType:
    def test_asyncio_accepts_it(self, service):
        coro = service.list_friends()
        assert asyncio.iscoroutine(coro)
        assert (coro.__name__, coro.__qualname__) == ("list_friends", "MIRELService.list_friends")
        coro.close()

        async def main():
            task = asyncio.create_task(service.list_groups())
            awaited = await service.get_chat_history("f")
            return await task, awaited

        assert asyncio.run(main()) == ([], {"messages": []})

    def test_driven_by_hand(self, service, fake_sdk):
        core = fake_sdk.MIRELCore(server="s", db_path=":memory:")
        service._core = core
        coro = service.list_friends()
        with pytest.raises(TypeError, match="^can't send non-None value to a just-started coroutine$"):
            coro.send(1)
        with pytest.raises(StopIteration) as stop:
            coro.send(None)
        assert stop.value.value == core.friends
        with pytest.raises(RuntimeError, match="^cannot reuse already awaited coroutine$"):
            coro.send(None)

    def test_cancellation_passes_through(self, service, fake_sdk):
        core = fake_sdk.MIRELCore(server="s", db_path=":memory:")
        core.script["list_friends"] = fake_sdk.Script(delay=30)
        service._core = core

        async def main():
            task = asyncio.create_task(service.list_friends())
            await asyncio.sleep(0.05)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            return task.cancelled()

        assert asyncio.run(main()) is True

    def test_thrown_in_before_start_never_runs(self, service, fake_sdk):
        core = fake_sdk.MIRELCore(server="s", db_path=":memory:")
        service._core = core
        coro = service.list_friends()
        with pytest.raises(KeyError):
            coro.throw(KeyError("x"))
        assert core.outbox == []
        with pytest.raises(RuntimeError):
            coro.send(None)
