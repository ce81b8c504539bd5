"""The callbacks the service hands to the SDK client."""
import asyncio
import inspect

import pytest

from tests.mirel_bridge.bridge_helpers import bridge_lines


@pytest.fixture
def client(service, fake_sdk):
    service._core = fake_sdk.MIRELCore(server="s", db_path=":memory:")
    return service._core


def test_nothing_without_a_client(service, log):
    assert service._register_callbacks() is None
    assert bridge_lines(log) == []


def test_four_callbacks_of_the_right_kinds(service, client, log):
    service._register_callbacks()
    assert [len(v) for v in client.callbacks.values()] == [1, 1, 1, 1]
    on_private, = client.callbacks["message"]
    on_group, = client.callbacks["group_message"]
    on_cancel, = client.callbacks["stream_cancel"]
    assert asyncio.iscoroutinefunction(on_private) and asyncio.iscoroutinefunction(on_group)
    assert inspect.iscoroutinefunction(on_private)
    assert not asyncio.iscoroutinefunction(on_cancel)
    assert on_private.__name__ == "on_private_msg"
    with pytest.raises(TypeError, match=r"^on_private_msg\(\) takes exactly 1 positional argument \(2 given\)$"):
        on_private(1, 2)
    assert bridge_lines(log) == []


def test_client_without_friend_requests(service, client, monkeypatch, fake_sdk, log):
    monkeypatch.delattr(fake_sdk.MIRELCore, "on_friend_request")
    service._register_callbacks()
    assert [len(v) for v in client.callbacks.values()] == [1, 1, 1, 0]
    assert bridge_lines(log) == []


def test_a_failing_registration_keeps_the_earlier_ones(service, client, monkeypatch, log):
    def refuse(cb):
        raise RuntimeError("no groups here")

    monkeypatch.setattr(client, "on_group_message", refuse)
    service._register_callbacks()
    assert [len(v) for v in client.callbacks.values()] == [1, 0, 0, 0]
    assert bridge_lines(log, "ERROR") == ["Failed to register MIREL callbacks: no groups here"]


def test_message_callback_logs_a_handler_error(service, client, log):
    service._register_callbacks()
    seen = []
    service._handle_private_message = lambda data: seen.append(data)

    def broken(data):
        raise TypeError("Argument 'data' has incorrect type (expected dict, got list)")

    service._handle_group_message = broken
    on_private, = client.callbacks["message"]
    on_group, = client.callbacks["group_message"]
    assert asyncio.run(on_private(data={"content": "hi"})) is None
    assert seen == [{"content": "hi"}]
    assert asyncio.run(on_group([1])) is None
    (record,) = [r for r in log.records if r.name == "quillon.mirel"]
    assert record.levelname == "ERROR" and record.exc_info is not None
    assert record.getMessage() == "on_group_msg error: Argument 'data' has incorrect type (expected dict, got list)"


def test_stream_cancel_errors_reach_the_client(service, client):
    service._register_callbacks()
    got = []
    service._handle_stream_cancel = lambda data: got.append(data) if isinstance(data, dict) else 1 / 0
    client.deliver_cancel({"from": "f1"})
    assert got == [{"from": "f1"}]
    with pytest.raises(ZeroDivisionError):
        client.deliver_cancel(None)


@pytest.mark.parametrize("payload,sender", [
    ({}, "unknown"), ({"from": "f2"}, "f2"), ({"from_id": None, "from": "f3"}, "None"), ({"from_id": "f4"}, "f4"),
])
def test_friend_request_is_logged(service, client, log, payload, sender):
    service._register_callbacks()
    client.deliver_friend_request(payload)
    assert bridge_lines(log) == [f"Friend request from {sender}"]


def test_friend_request_without_get(service, client):
    service._register_callbacks()
    with pytest.raises(AttributeError):
        client.deliver_friend_request(["x"])
