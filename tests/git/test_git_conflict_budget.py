"""Conflict listings at once on a real server child: sixteen listings of a
repository whose conflicted files weigh about the listing budget (three
files of 10 MiB in 100-byte lines, every line inside a conflict block)
take turns at the budget all listings share, so the server's peak grows by
about what one listing takes, not sixteen times that (16 at once took
2.25 GB before)."""
import concurrent.futures
import json
import sys
import urllib.request

import pytest

from tests.git.conflict_helpers import merge_conflict
from tests.support import UNDER_SANITIZER, private_host, status_kb

if not sys.platform.startswith("linux"):
    pytest.skip("reads /proc/<pid>/status", allow_module_level=True)

AT_ONCE = 16
# The stated total: what one listing of the budget's size takes at its
# peak (its files' text, blocks and reply, measured about 180-250 MB),
# plus the finished replies still being sent and what the request
# threads' heaps keep after them (300-480 MB for sixteen, measured on a
# loaded machine, up to 640 MB with every core taken by other work, the
# client reading the replies late); sixteen without the shared budget took
# 2.25 GB.
GROWTH_LIMIT_KB = 900 * 1024


def listing(host):
    url = f"http://127.0.0.1:{host.port}/api/git/conflicts?path=proj"
    with urllib.request.urlopen(url, timeout=300) as r:
        return json.loads(r.read())


@pytest.fixture
def server(tmp_path):
    host = private_host(tmp_path)
    yield host
    host.stop()


def test_sixteen_listings_at_once_share_one_budget(server, tmp_path):
    ws = tmp_path / "home" / "ws"
    names = ["a.txt", "b.txt", "c.txt"]
    repo = merge_conflict(ws, {n: "base\n" for n in names}, {n: "ours\n" for n in names},
                          {n: "theirs\n" for n in names})
    side = ("x" * 99 + "\n") * ((5 << 20) // 100)
    for name in names:
        (repo / name).write_text(f"<<<<<<< HEAD\n{side}=======\n{side}>>>>>>> other\n")
    pid = server.proc.pid
    start_kb = status_kb(pid, "VmRSS")
    reply = listing(server)
    assert [f["file"] for f in reply["files"]] == names
    assert all(len(f["conflicts"]) == 1 and "error" not in f for f in reply["files"])
    one_kb = status_kb(pid, "VmHWM") - start_kb
    with concurrent.futures.ThreadPoolExecutor(AT_ONCE) as pool:
        replies = list(pool.map(lambda _: listing(server), range(AT_ONCE)))
    assert all(r == reply for r in replies)
    grew = status_kb(pid, "VmHWM") - start_kb
    print(f"one listing: {one_kb} kB; {AT_ONCE} at once: {grew} kB")
    assert UNDER_SANITIZER or grew < GROWTH_LIMIT_KB, f"peak grew by {grew} kB (one listing: {one_kb} kB)"
