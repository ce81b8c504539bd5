"""Every co_await in the C++ sources stands alone in its statement, on a
named awaitable: `co_await x;`, `T v = co_await x;` or `v = co_await x;`.

GCC 12 destroys some temporaries of a full-expression that holds a
co_await twice: a braced aggregate (`F(Options{a, b})`) or a lambda that
captures by copy, whether it sits in the operand or around the co_await
(`F(Options{co_await x, b})`). With py::object members that is a double
decref, which once freed a group id under the send that used it. Calls on
pybind11 objects are safe today, but nothing stops the next edit from adding
such a temporary to one, so the rule leaves no full-expression around a
co_await to put one in."""
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SOURCE_DIRS = ("bindings", "core")

_RAW_STRING = re.compile(r'R"([^()\\\s]{0,16})\((.*?)\)\1"', re.S)
_TOKEN = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
_CO_AWAIT = re.compile(r"\bco_await\b")
# An optional if/while/else before it, an optional target without
# parentheses, braces or brackets (a declaration or a name), then the
# co_await of one identifier.
_ALLOWED = re.compile(
    r"^(?:(?:if|while)\s*\((?P<cond>.*)\)\s*|else\s+)?"
    r"(?:[^(){}\[\]=;<>]*(?:<[^(){};=]*>)?[^(){}\[\]=;<>]*?=\s*)?"
    r"co_await\s+[A-Za-z_]\w*\s*$",
    re.S)


def _code_only(source):
    """The source with comments, string and character literals blanked
    (line breaks kept, so lines still count)."""
    def blank(m):
        text = m.group(0)
        breaks = "\n" * text.count("\n")
        if text.startswith("//"):
            return ""
        if text.startswith("/*"):
            return " " + breaks
        return '""' + breaks

    return _TOKEN.sub(blank, _RAW_STRING.sub(blank, source))


def offending_statements(source):
    """(line, statement) of each statement of `source` whose co_await
    breaks the rule."""
    code = _code_only(source)
    found = {}
    for m in _CO_AWAIT.finditer(code):
        start = max(code.rfind(c, 0, m.start()) for c in ";{}") + 1
        end = code.find(";", m.end())
        statement = " ".join(code[start:end if end >= 0 else len(code)].split())
        allowed = _ALLOWED.match(statement)
        if not allowed or "co_await" in (allowed.group("cond") or ""):
            found.setdefault(start, (code.count("\n", 0, m.start()) + 1, statement))
    return list(found.values())


GOOD = [
    "co_await sending;",
    "py::object result = co_await asking;",
    "const py::object& value = co_await asking;",
    "result = co_await asking;",
    "if (Truthy(core.attr(\"access_token\"))) co_await disconnecting;",
    "if (x) { co_await a; } else { co_await b; }",
    "while (more) item = co_await getting;",
    "std::vector<py::object> items = co_await gathering;",
    "// co_await F(Options{a, b}); in a comment\nco_await x;",
    "Log(\"co_await F(Options{a, b})\"); co_await x;",
    "const char kSource[] = R\"py(co_await f(x))py\"; co_await x;",
]

BAD = [
    # The shapes GCC 12 destroys twice.
    "co_await F(Options{a, b});",
    "co_await Later([core, a, b] { return core.attr(\"f\")(a, b); });",
    "py::object r = F(Options{co_await x, b});",
    # Temporaries of any kind in the operand or around it.
    "co_await core.attr(\"send_message\")(peer, text);",
    "co_await Disconnect(self, core, nullptr);",
    "co_await std::move(x);",
    "refreshed = Truthy(co_await asking);",
    "item = co_await run.queue.attr(\"get\")();",
    "if (Truthy(core)) co_await Disconnect(self, core, \"failed: \");",
    "if (co_await asking) co_await x;",
    "co_return co_await x;",
    "auto [a, b] = co_await pair;",
    "v[0] = co_await x;",
    "Use(a, co_await x);",
]


@pytest.mark.parametrize("statement", GOOD)
def test_a_named_awaitable_alone_in_its_statement_passes(statement):
    assert offending_statements(statement) == []


@pytest.mark.parametrize("statement", BAD)
def test_any_other_co_await_is_reported(statement):
    assert len(offending_statements(statement)) == 1


def test_the_sources_keep_every_co_await_alone_on_a_named_awaitable():
    offences = []
    for folder in SOURCE_DIRS:
        for path in sorted((ROOT / folder).rglob("*")):
            if path.suffix not in (".cc", ".h") or not path.is_file():
                continue
            for line, statement in offending_statements(path.read_text(encoding="utf-8", errors="replace")):
                offences.append(f"{path.relative_to(ROOT)}:{line}: {statement}")
    assert offences == [], "name the awaitable first, then co_await it alone:\n" + "\n".join(offences)
