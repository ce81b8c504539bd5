"""The modules' JSON replies are written in C++ from the reply's Python
objects: byte for byte what Flask's jsonify writes for the same value,
whatever the value holds. GET /api/config hands back what the stored
configuration holds, so a replaced `load_config` puts any value in a reply."""
import collections
import dataclasses
import datetime
import decimal
import enum
import functools
import math
import uuid

import pytest

import utils


class Colour(enum.IntEnum):
    RED = 1


class Text(str):
    pass


class Number(float):
    pass


class Items(list):
    pass


@dataclasses.dataclass
class Point:
    x: int
    y: str


def nested(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


VALUES = [
    "plain", "", 'quote " and back \\ slash', "\x00\x01\x1f\x7f\x80", "\b\f\n\r\t", "é ÿ ü",
    "中文 текст", "😀 and 𝄞", "\ud800", "lone \udcff end", "a\u2028b\u2029", "/</script>",
    0, -1, 2**63 - 1, -2**63, 2**63, -(2**64) - 1, 10**100, True, False, None,
    0.0, -0.0, 1.5, 1e16, 1e22, 1e-7, 0.1 + 0.2, 5e-324, 1.7976931348623157e308, -2.5e-300,
    math.inf, -math.inf, math.nan,
    [], {}, (), (1, "a", None), [[[]]], {"a": {"b": [1, {"c": None}]}, "ключ": ["x"]},
    nested(100), nested(600),
    # What the writer leaves to the provider: the same text still.
    Colour.RED, Text("sub"), Number(2.5), Items([1, 2]), collections.OrderedDict(b=1, a=2),
    {1: "int key", None: "none key", True: "bool key", 1.5: "float key"}, {Text("k"): 1},
    decimal.Decimal("1.10"), datetime.datetime(2026, 12, 14, 3, 4, 5), uuid.UUID(int=7),
    Point(1, "p"), [1, {"deep": [Colour.RED]}],
]


@pytest.fixture
def config_holding(app, monkeypatch):
    """Makes the stored configuration {"v": value}; returns the reply that
    jsonify gives for what GET /api/config answers then."""
    def hold(value):
        monkeypatch.setattr(utils, "load_config", lambda: {"v": value})
        with app.app_context():
            from flask import jsonify
            return jsonify({"v": value, "github_token_set": False})
    return hold


@pytest.mark.parametrize("value", VALUES, ids=lambda v: type(v).__name__)
def test_a_reply_is_byte_for_byte_what_jsonify_writes(client, config_holding, value):
    expected = config_holding(value)
    reply = client.get("/api/config")
    assert reply.status_code == 200
    assert reply.get_data() == expected.get_data()
    assert reply.headers["Content-Type"] == expected.headers["Content-Type"] == "application/json"
    assert reply.headers["Content-Length"] == str(len(expected.get_data()))


@pytest.mark.parametrize("setting, value", [
    ("sort_keys", True), ("ensure_ascii", False), ("compact", False), ("mimetype", "application/x-json"),
])
def test_other_provider_settings_are_the_providers_to_apply(app, client, config_holding, monkeypatch,
                                                            setting, value):
    monkeypatch.setattr(app.json, setting, value)
    expected = config_holding({"b": "ü", "a": [1, 2]})
    reply = client.get("/api/config")
    assert reply.get_data() == expected.get_data()
    assert reply.headers["Content-Type"] == expected.headers["Content-Type"]


def _their_dumps(provider, value, **kwargs):
    return '"theirs"'


def _their_response(provider, *args, **kwargs):
    return provider._app.response_class('"theirs"\n', mimetype="application/json")


@pytest.mark.parametrize("where", ["instance", "class"])
@pytest.mark.parametrize("name, theirs", [("dumps", _their_dumps), ("response", _their_response)])
def test_a_provider_method_its_owner_replaced_writes_the_reply(app, client, config_holding, monkeypatch,
                                                               where, name, theirs):
    from flask.json.provider import DefaultJSONProvider

    assert client.get("/api/config").status_code == 200  # a reply before the change
    if where == "instance":
        monkeypatch.setattr(app.json, name, functools.partial(theirs, app.json), raising=False)
    else:
        monkeypatch.setattr(DefaultJSONProvider, name, theirs)
    expected = config_holding({"b": [1]})
    reply = client.get("/api/config")
    assert reply.get_data() == expected.get_data() == b'"theirs"\n'


def test_debug_mode_indents_as_the_provider_does(app, client, config_holding, monkeypatch):
    monkeypatch.setattr(app, "debug", True)
    expected = config_holding({"b": [1]})
    reply = client.get("/api/config")
    assert b"\n  " in reply.get_data() and reply.get_data() == expected.get_data()


def _self_holding():
    value = []
    value.append(value)
    return value


@pytest.mark.parametrize("make, error", [
    (_self_holding, "Circular reference detected"),
    (lambda: 10**5000, "Exceeds the limit (4300 digits) for integer string conversion"),
    (object, "Object of type object is not JSON serializable"),
], ids=["self-holding", "big-int", "object"])
def test_a_value_json_cannot_hold_fails_as_it_did(client, monkeypatch, make, error):
    value = make()
    monkeypatch.setattr(utils, "load_config", lambda: {"v": value})
    reply = client.get("/api/config")
    assert reply.status_code == 500
    assert error in reply.get_json()["error"]
