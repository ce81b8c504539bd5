"""The module itself: what loading it does, its functions and arguments."""
import sys

import pytest

from routes import history_trim as h
from tests.history_trim.trim_helpers import run_in_zone

FUNCTIONS = ["_parse_ts", "add_seconds_rfc3339", "get_conv_cut_time", "msgs_from_cut_time",
             "estimate_tokens_text", "estimate_tokens", "_msgs_to_text", "simple_extract", "cut_and_sum_history"]


def test_loading_defines_the_functions_and_nothing_else():
    got = run_in_zone("UTC", """
before = set(sys.modules)
from routes import history_trim as h2
print(json.dumps([[n for n in vars(h2) if not n.startswith("__")],
                  sorted(m for m in set(sys.modules) - before if m.startswith("routes"))]))
""", load=False)
    names, loaded = got
    assert names == FUNCTIONS
    assert "routes.chat" not in loaded


def test_the_host_loads_it_as_a_library(app):
    assert sys.modules["routes.history_trim"] is h
    assert not any(rule.endpoint.startswith("history_trim") for rule in app.url_map.iter_rules())


@pytest.mark.parametrize("call", [
    lambda: h._parse_ts(),
    lambda: h._parse_ts("a", "b"),
    lambda: h.add_seconds_rfc3339("2024-05-01"),
    lambda: h.estimate_tokens(msgs=[], extra=1),
    lambda: h.cut_and_sum_history(),
    lambda: h.cut_and_sum_history({}, None, 3),
    lambda: h.simple_extract(messages=[]),
])
def test_argument_errors(call):
    with pytest.raises(TypeError):
        call()


def test_keyword_names():
    assert h.cut_and_sum_history(conv={}, llm_config={"max_context": 5}) == (False, {})
    assert h.get_conv_cut_time(conv={"cut_time": "x"}) == "x"
    assert h.msgs_from_cut_time(conv={"messages": [1]}) == [1]
    assert h._parse_ts(ts=None) is None
