"""The transcript of a span and the mechanical extract."""
import pytest

from routes import history_trim as h

NOTE = "\n...(earlier messages omitted)"


@pytest.mark.parametrize("msgs, want", [
    ([{"role": "user", "content": "hello"}], "[user] hello"),
    ([{"content": "hello"}], "[?] hello"),
    ([{"role": None, "content": "hello"}], "[None] hello"),
    ([{"role": "", "content": "hello"}], "[] hello"),
    ([{"role": 7, "content": "hello"}], "[7] hello"),
    ([{"role": "tool", "tool_result": "done", "content": "x"}], "[tool_result] done"),
    ([{"role": "tool", "tool_result": None, "content": "x"}], "[tool_result] x"),
    ([{"role": "tool"}], ""),
    ([{"role": "Tool", "tool_result": "done", "content": "x"}], "[Tool] x"),
    ([{"role": "user", "content": [{"type": "text", "text": "a"}, {"type": "image"}, "b"]}], "[user] a  b"),
    ([{"role": "user", "content": [{"type": "image"}, {"type": "image"}]}], "[user]  "),
    ([{"role": "user", "content": [{"type": "text", "text": None}, 3, ["x"]]}], "[user] None 3 ['x']"),
    ([{"role": "user", "content": []}], ""),
    ([{"role": "user", "content": 42}], "[user] 42"),
    ([{"role": "user", "content": None}, {"role": "user", "content": ""}], ""),
    ([{"role": "user", "content": {"k": 1}}], "[user] {'k': 1}"),
    ([{"role": "user", "content": "a"}, {"role": "user"}, {"role": "assistant", "content": "b"}],
     "[user] a\n[assistant] b"),
    ([{"role": "user", "content": "lone \udcff surrogate"}], "[user] lone \udcff surrogate"),
])
def test_msgs_to_text(msgs, want):
    assert h._msgs_to_text(msgs) == want
    assert h._msgs_to_text(msgs=msgs) == want


@pytest.mark.parametrize("content, want", [
    ("a" * 2000, "a" * 2000),
    ("a" * 2001, "a" * 2000 + "..."),
    ("中" * 2001, "中" * 2000 + "..."),
    ("😀" * 5000, "😀" * 2000 + "..."),
])
def test_content_limit(content, want):
    assert h._msgs_to_text([{"role": "u", "content": content}]) == "[u] " + want


def test_transcript_limit():
    # Lines of 4 + 1996 and three of 4 + 1995 characters, three line feeds.
    msgs = [{"role": "u", "content": c * 1995} for c in "abcd"]
    msgs[0]["content"] += "a"
    exact = h._msgs_to_text(msgs)
    assert len(exact) == 8000
    assert not exact.endswith(NOTE)
    msgs[0]["content"] += "a"
    whole = "\n".join(f"[u] {m['content']}" for m in msgs)
    over = h._msgs_to_text(msgs)
    assert len(over) == 8030
    assert over == whole[1:] + NOTE


def test_transcript_keeps_the_end_of_many_messages():
    msgs = [{"role": "user", "content": f"message {i:03d} " + "中" * 100} for i in range(200)]
    text = h._msgs_to_text(msgs)
    assert len(text) == 8000 + len(NOTE)
    assert text.endswith("message 199 " + "中" * 100 + NOTE)


def _numbered(n):
    return [{"role": "user", "content": f"m{i}"} for i in range(1, n + 1)]


@pytest.mark.parametrize("msgs, want", [
    (None, ""),
    ([], ""),
    (_numbered(8), "\n".join(f"[user] m{i}" for i in range(1, 9))),
    (_numbered(9), "\n".join(f"[user] m{i}" for i in [1, 2, 3, 5, 6, 7, 8, 9])),
    (_numbered(20), "\n".join(f"[user] m{i}" for i in [1, 2, 3, 16, 17, 18, 19, 20])),
    (tuple(_numbered(9)), "\n".join(f"[user] m{i}" for i in [1, 2, 3, 5, 6, 7, 8, 9])),
])
def test_simple_extract(msgs, want):
    assert h.simple_extract(msgs) == want
    assert h.simple_extract(msgs=msgs) == want


def test_simple_extract_errors_and_no_changes():
    with pytest.raises(TypeError):
        h.simple_extract(iter(_numbered(3)))  # no length
    with pytest.raises(AttributeError):
        h.simple_extract(["not a message"])
    msgs = _numbered(12)
    snapshot = [dict(m) for m in msgs]
    h.simple_extract(msgs)
    assert msgs == snapshot
