"""cut_and_sum_history with the host's scripted model."""
import copy

import pytest

from routes import chat
from routes import history_trim as h
from tests.history_trim.trim_helpers import run_in_zone

HEADING = "[上下文压缩摘要] "
NOTICE = ("\n\n注意：因上下文过多，已启用压缩，以上历史记录为压缩内容，如需查找更多会话历史，"
          "请使用search_session工具查找")
PROMPT = ("You are a conversation summarizer. Compress the following conversation history into a summary of "
          "no more than 2000 Chinese characters. Preserve key details: user requests/tasks, decisions, tool "
          "usage results, file paths, commands, and errors with their resolutions. Omit greetings and "
          "repetitive content. Output ONLY the summary.")


@pytest.fixture
def model(monkeypatch):
    """The host's scripted model: set `.reply`, read `.calls`."""
    monkeypatch.setattr(chat, "_llm_calls", [])
    monkeypatch.setattr(chat, "_fake_llm_reply", None)

    class Model:
        @property
        def calls(self):
            return chat._llm_calls

        def reply(self, value):
            monkeypatch.setattr(chat, "_fake_llm_reply", value)

        def replace(self, fn):
            monkeypatch.setattr(chat, "_call_llm_api", fn)

    return Model()


def sized(role, tokens, ts, tag=""):
    """A message whose estimate is exactly `tokens` (3 of them its own)."""
    body = tag + "a" * (4 * (tokens - 3) - len(tag))
    return {"role": role, "content": body, "timestamp": ts}


def t(minute, second=0, micro=None, zone="+00:00"):
    frac = f".{micro:06d}" if micro is not None else ""
    return f"2024-05-01T10:{minute:02d}:{second:02d}{frac}{zone}"


@pytest.mark.parametrize("conv", [None, {}, {"messages": []}, {"messages": None}, {"title": "x"},
                                  {"messages": [{"role": "user", "content": "x" * 10 ** 6}]},
                                  {"cut_time": t(5), "messages": [sized("user", 100, t(1))]}])
def test_nothing_to_do(conv, model):
    before = copy.deepcopy(conv)
    assert h.cut_and_sum_history(conv) == (False, {})
    assert conv == before
    assert model.calls == []


@pytest.mark.parametrize("llm_config, window", [
    (None, 200000), ("not a dict", 200000), ([("max_context", 5)], 200000), ({}, 200000),
    ({"max_context": None}, 200000), ({"max_context": 0}, 200000), ({"max_context": -5}, 200000),
    ({"max_context": "32000"}, 32000), ({"max_context": " -7 "}, 200000), ({"max_context": " 4096\n"}, 4096),
    ({"max_context": "abc"}, 200000), ({"max_context": "8192.9"}, 200000), ({"max_context": 8192.9}, 8192),
    ({"max_context": float("inf")}, 200000), ({"max_context": [1]}, 200000), ({"max_context": 10 ** 30}, 10 ** 30),
])
def test_context_window(llm_config, window, model):
    conv = {"messages": [sized("user", 40, t(0))]}
    flag, stats = h.cut_and_sum_history(conv, llm_config)
    assert flag is False
    assert stats == {"rate": 40 / window, "total_tokens": 40, "max_context": window}
    assert list(stats) == ["rate", "total_tokens", "max_context"]


def test_threshold_is_strictly_above_eighty_percent(model):
    at = {"messages": [sized("user", 80000, t(0)), sized("user", 80000, t(1))]}
    assert h.cut_and_sum_history(at) == (False, {"rate": 0.8, "total_tokens": 160000, "max_context": 200000})
    above = {"messages": [sized("user", 80001, t(0)), sized("user", 80000, t(1))]}
    flag, stats = h.cut_and_sum_history(above)
    assert flag is True
    assert stats["total_tokens"] == 160001 and stats["kept"] == 1 and stats["compressed"] == 1


def test_tail_walk_and_statistics(model):
    model.reply("short summary")
    msgs = [sized("user", 9000, t(0)), sized("assistant", 600, t(1)), sized("user", 500, t(2)),
            sized("assistant", 400, t(3)), sized("user", 300, t(4))]
    conv = {"id": "c1", "messages": list(msgs)}
    flag, stats = h.cut_and_sum_history(conv, {"max_context": 10240})
    assert flag is True
    assert stats == {"rate": 10800 / 10240, "total_tokens": 10800, "max_context": 10240, "kept": 3,
                     "compressed": 2, "new_cut_time": t(2)}
    assert list(stats) == ["rate", "total_tokens", "max_context", "kept", "compressed", "new_cut_time"]
    assert conv["cut_time"] == t(2)
    summary = {"role": "user", "content": HEADING + "short summary" + NOTICE, "timestamp": t(2, 1)}
    assert conv["messages"] == [msgs[2], summary, msgs[3], msgs[4]]
    assert all(a is b for a, b in zip([conv["messages"][0]] + conv["messages"][2:], msgs[2:]))
    assert list(conv["messages"][1]) == ["role", "content", "timestamp"]
    assert conv["id"] == "c1"


def test_budget_reached_exactly_stops_the_walk(model):
    conv = {"messages": [sized("user", 9000, t(0)), sized("user", 524, t(1)), sized("user", 500, t(2))]}
    flag, stats = h.cut_and_sum_history(conv, {"max_context": 10240})
    assert (flag, stats["kept"], stats["compressed"], stats["new_cut_time"]) == (True, 2, 1, t(1))


def test_whole_active_part_in_the_tail(model):
    conv = {"messages": [sized("user", 450, t(0)), sized("user", 450, t(1))]}
    before = copy.deepcopy(conv)
    assert h.cut_and_sum_history(conv, {"max_context": 1000}) == (False, {"rate": 0.9})
    assert conv == before
    assert model.calls == []


def test_placement_example(model):
    model.reply("S")
    m0 = {"role": "user", "content": "untimed"}
    m1 = sized("user", 4000, "2024-05-01T09:00:00+00:00")
    m2 = sized("assistant", 4000, "2024-05-01T09:30:00+00:00")
    m3 = sized("user", 500, "2024-05-01T10:00:00+00:00")
    m4 = sized("assistant", 300, "2024-05-01T10:00:00.500000+00:00")
    m5 = sized("user", 300, "2024-05-01T10:00:05+00:00")
    conv = {"cut_time": "2024-05-01T09:00:00+00:00", "messages": [m0, m1, m2, m3, m4, m5]}
    flag, stats = h.cut_and_sum_history(conv, {"max_context": 10240})
    assert flag is True
    assert (stats["kept"], stats["compressed"]) == (3, 2)
    summary = conv["messages"][3]
    assert summary["timestamp"] == "2024-05-01T10:00:01+00:00"
    assert conv["messages"] == [m0, m3, m4, summary, m5]
    assert conv["cut_time"] == "2024-05-01T10:00:00+00:00"


def test_z_cut_gives_a_plus_zero_summary_stamp(model):
    conv = {"messages": [sized("user", 9000, "2024-05-01T09:00:00Z"), sized("user", 2000, "2024-05-01T10:00:00Z")]}
    assert h.cut_and_sum_history(conv, {"max_context": 10240})[0] is True
    assert conv["messages"][-1]["timestamp"] == "2024-05-01T10:00:01+00:00"
    assert conv["messages"][0]["timestamp"] == "2024-05-01T10:00:00Z"


def test_model_call_and_configuration_copy(model):
    model.reply("  the summary \n")
    span = [sized("user", 9000, t(0), tag="first "), sized("assistant", 100, t(1), tag="second ")]
    conv = {"messages": span + [sized("user", 2000, t(2))]}
    config = {"max_context": 10240, "model": "m1", "max_tokens": 99}
    flag, _ = h.cut_and_sum_history(conv=conv, llm_config=config)
    assert flag is True
    assert config == {"max_context": 10240, "model": "m1", "max_tokens": 99}
    assert len(model.calls) == 1
    prompt, cfg, stream = model.calls[0]
    assert prompt == [{"role": "system", "content": PROMPT},
                      {"role": "user", "content": h._msgs_to_text(span)}]
    assert [list(m) for m in prompt] == [["role", "content"], ["role", "content"]]
    assert cfg == {"max_context": 10240, "model": "m1", "max_tokens": 2048} and cfg is not config
    assert stream is False
    assert conv["messages"][1]["content"] == HEADING + "the summary" + NOTICE


def test_model_gets_an_empty_configuration_when_none_is_given(model):
    conv = {"messages": [sized("user", 160000, t(0)), sized("user", 30000, t(1))]}
    assert h.cut_and_sum_history(conv)[0] is True
    assert model.calls[0][1] == {"max_tokens": 2048}


def _raise(exc):
    def fn(*args, **kwargs):
        raise exc
    return fn


@pytest.mark.parametrize("fake", [
    _raise(RuntimeError("model down")),
    _raise(OSError("no network")),
    lambda *a, **k: None,
    lambda *a, **k: {},
    lambda *a, **k: {"choices": []},
    lambda *a, **k: {"choices": None},
    lambda *a, **k: {"choices": [{}]},
    lambda *a, **k: {"choices": [{"message": {}}]},
    lambda *a, **k: {"choices": [{"message": {"content": "  \n\t "}}]},
    lambda *a, **k: {"choices": [{"message": {"content": 5}}]},
    lambda *a, **k: {"choices": [None]},
    lambda *a, **k: ["not", "a", "mapping"],
    lambda *a, **k: {"choices": {"not": "a list"}},
])
def test_failed_summary_falls_back_to_the_extract(model, fake):
    model.replace(fake)
    span = [sized("user", 1000, t(i), tag=f"msg{i} ") for i in range(9)]
    conv = {"messages": span + [sized("user", 2000, t(30))]}
    flag, stats = h.cut_and_sum_history(conv, {"max_context": 10240})
    assert flag is True and stats["compressed"] == 9
    assert conv["messages"][1]["content"] == HEADING + h.simple_extract(span) + NOTICE


def test_scripted_model_failure_falls_back(model):
    model.reply(RuntimeError("boom"))
    span = [sized("user", 9000, t(0), tag="only ")]
    conv = {"messages": span + [sized("user", 2000, t(1))]}
    assert h.cut_and_sum_history(conv, {"max_context": 10240})[0] is True
    assert len(model.calls) == 1
    assert conv["messages"][1]["content"] == HEADING + "[user] " + span[0]["content"][:2000] + "..." + NOTICE


def test_missing_model_function_falls_back(model, monkeypatch):
    monkeypatch.delattr(chat, "_call_llm_api")
    conv = {"messages": [sized("user", 9000, t(0), tag="x "), sized("user", 2000, t(1))]}
    assert h.cut_and_sum_history(conv, {"max_context": 10240})[0] is True
    assert conv["messages"][1]["content"].startswith(HEADING + "[user] x aaa")


def test_empty_span_transcript_skips_the_model(model):
    model.reply("never used")
    # One image part each: 1503 tokens, and no text for a transcript line.
    span = [{"role": "user", "content": [{"type": "image"}], "timestamp": t(i)} for i in range(6)]
    span += [{"role": "tool", "content": "", "tool_result": None, "timestamp": t(6)}]
    conv = {"messages": span + [sized("user", 2000, t(10))]}
    flag, stats = h.cut_and_sum_history(conv, {"max_context": 10240})
    assert flag is True and stats["compressed"] == 7
    assert model.calls == []
    assert conv["messages"][1]["content"] == HEADING + NOTICE


def test_interruption_passes_through_and_leaves_the_conversation(model):
    model.replace(_raise(KeyboardInterrupt()))
    conv = {"messages": [sized("user", 9000, t(0)), sized("user", 2000, t(1))]}
    before = copy.deepcopy(conv)
    with pytest.raises(KeyboardInterrupt):
        h.cut_and_sum_history(conv, {"max_context": 10240})
    assert conv == before


def test_model_is_bound_at_each_call(model):
    seen = []
    model.replace(lambda msgs, cfg, stream=True: seen.append(stream) or {"choices": [{"message": {"content": "A"}}]})
    conv = {"messages": [sized("user", 9000, t(0)), sized("user", 2000, t(1))]}
    h.cut_and_sum_history(conv, {"max_context": 10240})
    model.replace(lambda msgs, cfg, stream=True: {"choices": [{"message": {"content": "B"}}]})
    conv2 = {"messages": [sized("user", 9000, t(0)), sized("user", 2000, t(1))]}
    h.cut_and_sum_history(conv2, {"max_context": 10240})
    assert seen == [False]
    assert conv["messages"][1]["content"] == HEADING + "A" + NOTICE
    assert conv2["messages"][1]["content"] == HEADING + "B" + NOTICE


def test_old_and_untimed_messages_stay_in_place(model):
    old = sized("user", 50000, "2024-05-01T08:00:00Z")
    loose = {"role": "system", "content": "x" * 40000}
    msgs = [old, loose, sized("user", 9000, t(0)), loose, sized("user", 2000, t(1))]
    conv = {"cut_time": t(0), "messages": msgs}
    flag, stats = h.cut_and_sum_history(conv, {"max_context": 10240})
    assert flag is True and stats["total_tokens"] == 11000
    assert conv["messages"][:2] == [old, loose] and conv["messages"][2] is loose
    assert conv["messages"][3] is msgs[4]


def test_second_call_sees_the_summary_and_stops(model):
    model.reply("S")
    conv = {"messages": [sized("user", 9000, t(0)), sized("user", 2000, t(1))]}
    assert h.cut_and_sum_history(conv, {"max_context": 10240})[0] is True
    after = copy.deepcopy(conv)
    flag, stats = h.cut_and_sum_history(conv, {"max_context": 10240})
    assert flag is False
    assert stats["total_tokens"] == 2000 + h.estimate_tokens([conv["messages"][1]])
    assert conv == after


def test_summaries_fold_into_the_next_one(model):
    model.reply("first")
    conv = {"messages": [sized("user", 9000, t(0)), sized("user", 2000, t(1))]}
    h.cut_and_sum_history(conv, {"max_context": 10240})
    model.reply("second")
    conv["messages"] += [sized("user", 8000, t(5)), sized("user", 1100, t(6))]
    flag, stats = h.cut_and_sum_history(conv, {"max_context": 10240})
    assert flag is True and stats["compressed"] == 3
    transcript = chat._llm_calls[-1][0][1]["content"]
    assert transcript.splitlines()[1].startswith("[user] " + HEADING + "first")
    assert [m["content"][:len(HEADING) + 6] for m in conv["messages"] if m["content"].startswith(HEADING)] == \
        [HEADING + "second"]


def test_other_offsets_keep_their_summary_active(model):
    """Stamps in +08:00: the summary is stamped in +08:00 right after the new
    cut and counts in the next estimate, instead of a UTC stamp that sorts
    before the cut as text and would drop out of the context."""
    model.reply("S")
    older = {"role": "user", "content": "older", "timestamp": "2024-05-01T17:00:00+08:00"}
    msgs = [older, sized("user", 9000, "2024-05-01T17:30:00+08:00"),
            sized("user", 1500, "2024-05-01T18:00:00+08:00"), sized("user", 10, "2024-05-01T18:00:05+08:00")]
    conv = {"cut_time": "2024-05-01T17:30:00+08:00", "messages": msgs}
    flag, stats = h.cut_and_sum_history(conv, {"max_context": 10240})
    assert flag is True and stats["new_cut_time"] == "2024-05-01T18:00:00+08:00"
    summary = conv["messages"][2]
    assert summary["timestamp"] == "2024-05-01T18:00:01+08:00"
    assert conv["messages"] == [older, msgs[2], summary, msgs[3]]
    assert summary in h.msgs_from_cut_time(conv)
    flag, stats = h.cut_and_sum_history(conv, {"max_context": 10240})
    assert stats["total_tokens"] == 1510 + h.estimate_tokens([summary])


def test_mixed_offsets_compare_as_instants(model):
    # 10:00:30Z is after 18:00:00+08:00 (10:00Z) although it sorts before it as text.
    msgs = [sized("user", 9000, "2024-05-01T17:59:00+08:00"), sized("user", 1500, "2024-05-01T18:00:00+08:00"),
            sized("user", 10, "2024-05-01T10:00:30Z")]
    conv = {"messages": list(msgs)}
    flag, stats = h.cut_and_sum_history(conv, {"max_context": 10240})
    assert flag is True and stats["compressed"] == 1
    assert [m.get("timestamp") for m in conv["messages"]] == [
        "2024-05-01T18:00:00+08:00", "2024-05-01T18:00:01+08:00", "2024-05-01T10:00:30Z"]


def test_unparsable_new_cut_uses_its_text(model):
    msgs = [sized("user", 9000, "stamp-a"), sized("user", 2000, "stamp-b"), sized("user", 1, "stamp-c")]
    conv = {"cut_time": "stamp-a", "messages": msgs}
    flag, stats = h.cut_and_sum_history(conv, {"max_context": 10240})
    assert flag is True and stats["new_cut_time"] == "stamp-b"
    assert conv["messages"][0]["timestamp"] == "stamp-b"  # the summary sorts at the cut: before it
    assert conv["messages"][1:] == msgs[1:]


@pytest.mark.parametrize("conv, exc", [
    ({"messages": ["not a message"]}, AttributeError),
    ({"messages": [{"role": "user", "content": "x", "timestamp": 5}]}, TypeError),
    ({"created_at": 12345, "messages": [{"role": "user", "content": "x", "timestamp": "2024"}]}, TypeError),
    ({"messages": [{"content": [{"type": "text", "text": 5}], "timestamp": t(0)}]}, TypeError),
    (["not", "a", "mapping"], AttributeError),
])
def test_errors_leave_the_conversation(conv, exc, model):
    before = copy.deepcopy(conv)
    with pytest.raises(exc):
        h.cut_and_sum_history(conv, {"max_context": 10240})
    assert conv == before


def test_last_second_of_the_calendar(model):
    conv = {"messages": [sized("user", 9000, "9999-12-31T23:59:58Z"), sized("user", 2000, "9999-12-31T23:59:59Z")]}
    before = copy.deepcopy(conv)
    with pytest.raises(OverflowError, match="^date value out of range$"):
        h.cut_and_sum_history(conv, {"max_context": 10240})
    assert conv == before


def test_naive_stamps_in_shanghai_keep_their_summary_active():
    """Stamps without offset are Shanghai time here: the summary is stamped
    without offset too, a second after the cut, and stays active."""
    got = run_in_zone("Asia/Shanghai", """
def sized(tokens, ts):
    return {"role": "user", "content": "a" * (4 * (tokens - 3)), "timestamp": ts}
msgs = [sized(9000, "2024-05-01T17:00:00"), sized(1500, "2024-05-01T18:00:00"),
        sized(10, "2024-05-01T10:00:05Z")]
conv = {"messages": msgs}
flag, stats = h.cut_and_sum_history(conv, {"max_context": 10240})
print(json.dumps([flag, [m["timestamp"] for m in conv["messages"]], conv["cut_time"],
                  len(h.msgs_from_cut_time(conv))]))
""")
    flag, stamps, cut, active = got
    assert flag is True
    # 10:00:05Z is 18:00:05 in Shanghai: after the summary at 18:00:01.
    assert stamps == ["2024-05-01T18:00:00", "2024-05-01T18:00:01", "2024-05-01T10:00:05Z"]
    assert cut == "2024-05-01T18:00:00"
    assert active == 3
