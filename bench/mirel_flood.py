"""Measures how soon the owner's @mention in a shared group starts its agent
run while a stranger floods that group, against the same mention on an idle
bridge, in one run. Before each flood the group's conversation holds 3,000
archived messages again (the bridge's first write cuts them to its budget).
Each flood is 150 messages handed to the bridge at once; the owner's message
follows at a random moment within the next 0.2 s, so it meets the flood's
decisions and its batched archive writes alike. Prints the median and the
slowest start of each, and their ratio.

    .venv/bin/python bench/mirel_flood.py [--rounds 8] [--flood 150] [--archived 3000]
"""
import argparse
import asyncio
import logging
import os
import pathlib
import random
import statistics
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=8)
    parser.add_argument("--flood", type=int, default=150)
    parser.add_argument("--archived", type=int, default=3000)
    opts = parser.parse_args()
    sys.path.insert(0, str(ROOT))
    from tests.support import isolate_this_process, scratch_folder  # noqa: E402
    scratch = pathlib.Path(scratch_folder())  # removed with all in it when the run ends
    isolate_this_process(str(scratch))  # a private HOME and git configuration
    sys.path[:0] = [str(ROOT / "host"), str(ROOT / "tests" / "fake_mirel")]
    import mirel_bridge
    import mirelSDK
    from routes import chat

    logging.getLogger("quillon.mirel").setLevel(logging.ERROR)
    started = {}  # prompt -> when its agent run started
    run = chat.run_agent_loop_stream

    def timed_run(prompt, llm_config, conv_id=None):
        started[prompt] = time.perf_counter()
        return run(prompt, llm_config, conv_id=conv_id)

    chat.run_agent_loop_stream = timed_run
    chat._fake_llm_config = {"model": "m"}
    chat._fake_agent_events = [{"type": "text", "content": "ok"}, {"type": "done"}]

    meta = {"source": "mirel_group", "from_id": "ai_old", "group_id": "g_1", "mentioned": False,
            "sender_name": "ai_old", "role": "other member"}

    def seed():
        """The group's conversation as a long-shared group leaves it (the
        first write of each flood cuts it to the archive's budget again)."""
        chat.save_conversation("mirel_grp_g_1", [
            {"role": "user", "content": f'[Group: "g_1" | From: "ai_old" | Role: other member]: old words {i}',
             "time": "2024-01-01T00:00:00", "metadata": meta} for i in range(opts.archived)])

    seed()

    mirel_bridge._GROUP_MAX_REPLIES_MENTIONED = 10**6  # every round is one more mention
    mirel_bridge._MIREL_AVAILABLE = True
    mirel_bridge._MIRELCore = mirelSDK.MIRELCore
    svc = mirel_bridge.MIRELService()
    assert svc.start_background("https://bench.invalid")["status"] == "started"
    svc._owner_account_id = "owner_1"
    svc._remember_friends(["friend_1"])
    loop = svc._ws_loop
    on_group = svc._core.callbacks["group_message"][0]

    def deliver(noise, owner, delay):
        """Hands the flood to the bridge's callback at once, on its loop, and
        the owner's message `delay` s later from this thread, as the network
        client would; answers when the owner's message was handed over."""
        def hand():
            for data in noise:
                asyncio.ensure_future(on_group(data))

        if noise:
            loop.call_soon_threadsafe(hand)
        time.sleep(delay)
        handed = time.perf_counter()
        asyncio.run_coroutine_threadsafe(on_group(owner), loop)
        return handed

    def settle():
        async def drain():
            while svc._inbound_tasks:
                await asyncio.wait(set(svc._inbound_tasks))

        svc._run_on_ws_loop(drain(), 60)

    serial = [0]

    def owner_start(flood):
        serial[0] += 1
        text = f"@Quillon status {serial[0]}?"
        noise = [{"from": f"ai_s{serial[0]}_{i}", "groupId": "g_1", "content": f"buy my coin {i}"}
                 for i in range(flood)]
        owner = {"from": "owner_1", "groupId": "g_1", "content": text, "id": f"o{serial[0]}"}
        handed = deliver(noise, owner, random.uniform(0, 0.2) if flood else 0)
        deadline = time.monotonic() + 30
        prompt = f'[MIREL Group: "g_1" | From: "owner_1" | Role: owner]: {text}'
        while prompt not in started and time.monotonic() < deadline:
            time.sleep(0.001)
        settle()
        return started[prompt] - handed

    owner_start(0)  # warm-up: the group's history load
    idle, flooded = [], []
    for _ in range(opts.rounds):
        idle.append(owner_start(0))
        seed()
        flooded.append(owner_start(opts.flood))
    kept = [m for m in chat.get_conversation("mirel_grp_g_1")["messages"]
            if m.get("metadata", {}).get("source") == "mirel_group"]
    idle_ms = statistics.median(idle) * 1000
    flood_ms = statistics.median(flooded) * 1000
    print(f"owner @mention to agent start, idle: median {idle_ms:.1f} ms, slowest {max(idle) * 1000:.1f} ms")
    print(f"under a {opts.flood}-message stranger flood ({opts.archived} archived before): "
          f"median {flood_ms:.1f} ms, slowest {max(flooded) * 1000:.1f} ms")
    print(f"ratio {flood_ms / idle_ms:.2f}; archived records kept in the group: {len(kept)}; "
          f"load {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
