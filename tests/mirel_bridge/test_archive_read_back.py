"""A stranger's archive at its largest, as the bridge writes it through the
host's conversation store, is read back by the next write as it was
written: the same records counted at the same size, so only what the budget
needs goes."""
import json
import re

from tests.mirel_bridge.inbound_helpers import FRIEND, bridge_on, chat, grp, pm, settle  # noqa: F401

BUDGET = 256 * 1024  # one conversation's archived records, as JSON text


def test_a_strangers_archive_at_its_byte_budget_reads_back_as_written(bridge_on, chat, home):
    bridge_on._remember_friends([FRIEND])  # the list is known: strangers are archived at once
    core = bridge_on._core
    for i in range(20):  # each cut to the largest record's content
        core.deliver_private(pm("ai_s", f"{i:02} " + "x" * (20 << 10)))
    settle(bridge_on)
    ledger_path = home / ".quillon" / "mirel" / "archives.json"

    def state():
        msgs = chat.get_conversation("mirel_stranger_ai_s")["messages"]
        ((conv_id, kind, count, size),) = json.loads(ledger_path.read_text())["conversations"]
        assert (conv_id, kind, count) == ("mirel_stranger_ai_s", "stranger", len(msgs))
        return [m["content"][:2] for m in msgs], size

    kept, size = state()
    assert kept == [f"{i:02}" for i in range(20 - len(kept), 20)] and 10 < len(kept) < 20
    assert size <= BUDGET < size + size // len(kept)  # full: one more record does not fit
    core.deliver_private(pm("ai_s", "20 " + "x" * (20 << 10)))
    settle(bridge_on)
    # Read back, each record weighs what it did: exactly the oldest one went.
    assert state() == (kept[1:] + ["20"], size)


def test_a_ledger_that_would_not_read_back_is_not_written(bridge_on, chat, home, log):
    # A hand-made ledger just within what is read (more strangers' rows than
    # the bridge keeps): one more row would take it past, so it is not
    # written and the file stays as it was.
    rows, size = [], len('{"conversations":[]}')
    while size + 45 < (1 << 20) - 8:
        row = [f"mirel_stranger_ai_{len(rows):06}", "stranger", 1, 60]
        rows.append(row)
        size += len(json.dumps(row, separators=(",", ":"))) + 1
    ledger = home / ".quillon" / "mirel" / "archives.json"
    ledger.write_text(json.dumps({"conversations": rows}, separators=(",", ":")))
    before = ledger.read_bytes()
    assert len(before) <= 1 << 20
    bridge_on._remember_friends([FRIEND])
    bridge_on._core.deliver_group(grp("ai_member", "another member's line"))
    settle(bridge_on)
    assert [m["content"].split("]: ", 1)[1] for m in chat.get_conversation("mirel_grp_g_1")["messages"]] == [
        "another member's line"]
    warnings = [r.getMessage() for r in log.records if r.levelname == "WARNING"]
    assert any(re.fullmatch(r"Archive ledger not written: it would be \d+ bytes, more than the 1048576 it is "
                            r"read up to", w) for w in warnings), warnings
    assert ledger.read_bytes() == before
