"""Measures history_trim.estimate_tokens over a large conversation (mixed
ASCII, CJK and emoji; plain, parts-list and tool messages) in MB/s of UTF-8
text, beside a pure-Python estimate of the same rule measured in the same
run on a slice of the same messages.

    .venv/bin/python bench/estimate_tokens.py [--mb 50] [--baseline-mb 5] [--rounds 5]
"""
import argparse
import pathlib
import random
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "host"))

from routes import history_trim  # noqa: E402

ASCII = "The quick brown fox jumps over the lazy dog; def f(x): return x * 2  # tool output\n"
CJK = "上下文压缩摘要用户请求决策工具使用结果文件路径命令错误及其解决方式，。"
EMOJI = "😀🎉🚀✨🔥👍"


def make_text(rng, size):
    kind = rng.random()
    out = []
    n = 0
    while n < size:
        if kind < 0.4:  # plain ASCII
            piece = ASCII
        elif kind < 0.8:  # ASCII with Chinese
            piece = ASCII[: rng.randint(10, 60)] + CJK[: rng.randint(5, len(CJK))]
        else:  # everything, emoji included
            piece = ASCII[: rng.randint(10, 40)] + CJK[: rng.randint(3, 20)] + rng.choice(EMOJI)
        out.append(piece)
        n += len(piece.encode())
    return "".join(out)


def make_conversation(megabytes, seed=12):
    rng = random.Random(seed)
    msgs, total = [], 0
    while total < megabytes * 1_000_000:
        size = rng.choice([200, 800, 2000, 8000, 30000])
        text = make_text(rng, size)
        shape = rng.random()
        if shape < 0.6:
            msg = {"role": rng.choice(["user", "assistant"]), "content": text}
        elif shape < 0.8:
            msg = {"role": "tool", "content": "ok", "tool_result": text}
        else:
            half = len(text) // 2
            msg = {"role": "user", "content": [{"type": "text", "text": text[:half]}, {"type": "image_url"},
                                               text[half:]]}
        msgs.append(msg)
        total += len(text.encode())
    return msgs, total


def python_estimate_text(text):
    if not text:
        return 0
    cjk = 0
    n = 0
    for ch in text:
        n += 1
        if "\u4e00" <= ch <= "\u9fff" or "\u3400" <= ch <= "\u4dbf":
            cjk += 1
    return int(cjk * 1.5 + (n - cjk) * 0.25)


def python_estimate(msgs):
    total = 0
    for m in msgs:
        content = m.get("content") or ""
        if m.get("role") == "tool":
            content = m.get("tool_result") or m.get("content") or ""
        if isinstance(content, list):
            for p in content:
                if isinstance(p, dict):
                    total += python_estimate_text(p.get("text", "")) if p.get("type") == "text" else 1500
                elif isinstance(p, str):
                    total += python_estimate_text(p)
        elif isinstance(content, str):
            total += python_estimate_text(content)
        total += 3
    return total


def best_of(fn, rounds):
    best = float("inf")
    result = None
    for _ in range(rounds):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=float, default=50)
    ap.add_argument("--baseline-mb", type=float, default=5)
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    msgs, size = make_conversation(args.mb)
    slice_msgs, slice_size = make_conversation(args.baseline_mb)

    t_module, tokens = best_of(lambda: history_trim.estimate_tokens(msgs), args.rounds)
    t_python, slice_tokens = best_of(lambda: python_estimate(slice_msgs), 1)
    assert history_trim.estimate_tokens(slice_msgs) == slice_tokens, "the two estimates disagree"

    module_rate = size / t_module / 1e6
    python_rate = slice_size / t_python / 1e6
    print(f"conversation: {len(msgs)} messages, {size / 1e6:.1f} MB of UTF-8 text, {tokens} tokens")
    print(f"history_trim.estimate_tokens: {t_module * 1000:.1f} ms, {module_rate:.0f} MB/s (best of {args.rounds})")
    print(f"pure-Python estimate ({slice_size / 1e6:.1f} MB slice): {t_python * 1000:.0f} ms, "
          f"{python_rate:.1f} MB/s")
    print(f"ratio: {module_rate / python_rate:.0f}x")


if __name__ == "__main__":
    main()
