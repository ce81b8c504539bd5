"""A stranger's archive at its largest, as the bridge writes it through the
host's conversation store, is read back by the next write as it was
written: the same records counted at the same size, so only what the budget
needs goes."""
import json

from tests.mirel_bridge.inbound_helpers import FRIEND, bridge_on, chat, pm, settle  # noqa: F401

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
