"""The README's commands, read from its text so the tests run what a user
reads."""
from tests.support import ROOT

README = (ROOT / "README.md").read_text(encoding="utf-8")


def indented_commands(program, text=README):
    """The indented command lines of `text` that start with `program`, with
    backslash continuations joined."""
    commands, current = [], None
    for line in text.splitlines():
        if current is not None:
            current += " " + line.strip()
        elif line.startswith("    ") and line.strip().startswith(program + " "):
            current = line.strip()
        else:
            continue
        if current.endswith("\\"):
            current = current[:-1].rstrip()
            continue
        commands.append(current)
        current = None
    return commands


def wheel_command():
    """The README's one command that builds the wheel."""
    found = [c for c in indented_commands("QUILLON_CYTHON_BUILD=1") if " pip wheel " in c]
    assert len(found) == 1, found
    return found[0]
