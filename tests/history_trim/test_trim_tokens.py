"""Token estimates of texts and messages."""
import pytest

from routes import history_trim as h


@pytest.mark.parametrize("text, want", [
    ("", 0), (None, 0), (0, 0), ("abc", 0), ("abcd", 1), ("hello", 1), ("hello world", 2), ("你好", 3),
    ("你好, world", 4), ("中文测试", 6), ("ひらがな", 1), ("한국어", 0), ("x" * 4000, 1000),
    ("\u3400", 1), ("\u4dbf", 1), ("\u4e00", 1), ("\u9fff", 1), ("\u4dc0", 0), ("\ua000", 0),
    ("\U00020000", 0), ("😀" * 8, 2), ("\udcff" * 4, 1), ("é" * 8, 2),
])
def test_estimate_tokens_text(text, want):
    assert h.estimate_tokens_text(text) == want
    assert h.estimate_tokens_text(text=text) == want


def test_estimate_tokens_text_large_mixed_text_matches_the_rule():
    text = ("ascii words here " * 1000 + "中文内容测试" * 1000 + "😀🎉" * 1000) * 10
    cjk = sum(1 for ch in text if "\u4e00" <= ch <= "\u9fff" or "\u3400" <= ch <= "\u4dbf")
    assert h.estimate_tokens_text(text) == (len(text) + 5 * cjk) // 4


@pytest.mark.parametrize("value, name", [(5, "int"), (["a"], "list"), (b"abcd", "bytes")])
def test_estimate_tokens_text_rejects_what_is_not_text(value, name):
    with pytest.raises(TypeError, match=f"^a text to estimate must be str, not {name}$"):
        h.estimate_tokens_text(value)


@pytest.mark.parametrize("msgs, want", [
    ([], 0),
    ([{"role": "user", "content": "hello"}], 4),
    ([{"role": "user", "content": "你好"}], 6),
    ([{"role": "user"}], 3),
    ([{"role": "user", "content": None}], 3),
    ([{"role": "user", "content": 42}], 3),
    ([{"role": "user", "content": {"text": "hello world"}}], 3),
    ([{"role": "user", "content": ("hello world",)}], 3),
    ([{"role": "user", "content": []}], 3),
    ([{"role": "tool", "tool_result": "abcdefgh", "content": "x"}], 5),
    ([{"role": "tool", "tool_result": "", "content": "abcd"}], 4),
    ([{"role": "tool", "tool_result": None}], 3),
    ([{"role": "user", "tool_result": "abcdefgh"}], 3),
    ([{"role": "user", "content": [{"type": "text", "text": "hello world"}, {"type": "image_url"}, "abcd"]}],
     1506),
    ([{"content": [{"image": "x"}, {"type": "text"}, 7, ["nested"]]}], 1503),
    ([{"content": [{"type": "text", "text": "abc"}, {"type": "text", "text": "abc"}]}], 3),
    ([{"content": [{"type": "text", "text": "中"}, {"type": "text", "text": "中"}]}], 5),
    ([{"content": [{"type": "text", "text": None}]}], 3),
    ([{"role": "user", "content": "hello"}, {"role": "assistant", "content": "中文测试"}], 13),
])
def test_estimate_tokens(msgs, want):
    assert h.estimate_tokens(msgs) == want
    assert h.estimate_tokens(msgs=msgs) == want


def test_estimate_tokens_walks_any_iterable_once():
    gen = ({"content": "abcd"} for _ in range(3))
    assert h.estimate_tokens(gen) == 12
    assert list(gen) == []


def test_estimate_tokens_errors():
    with pytest.raises(TypeError, match="^a text to estimate must be str, not int$"):
        h.estimate_tokens([{"content": [{"type": "text", "text": 5}]}])
    with pytest.raises(AttributeError):
        h.estimate_tokens(["not a message"])
    with pytest.raises(TypeError):
        h.estimate_tokens(None)


def test_estimate_tokens_leaves_messages_alone():
    msgs = [{"role": "tool", "tool_result": "abcdefgh", "content": [{"type": "text", "text": "x"}]}]
    snapshot = repr(msgs)
    h.estimate_tokens(msgs)
    assert repr(msgs) == snapshot
