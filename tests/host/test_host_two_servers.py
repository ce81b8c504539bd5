"""Two servers on one home folder: the files they both keep there
(config.json, run_config.json) are read, changed and written by each, and a
save from one never writes over the other's, however close together they
come. Real server children, saves sent in pairs at the same moment."""
import http.client
import json
import os
import shutil
import threading

import pytest

from tests.support import HostProcess

PAIRS = 150


def _servers(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    shutil.copyfile(os.environ["GIT_CONFIG_GLOBAL"], home / ".gitconfig")
    servers = []
    try:
        for name in ("one", "two"):
            # Each its own workspace, so each has its own run settings in
            # the one run_config.json.
            (home / name).mkdir()
            env = {k: v for k, v in os.environ.items() if not k.startswith("QUILLON_")}
            env.update(HOME=str(home), QUILLON_WORKSPACE=str(home / name),
                       GIT_CONFIG_GLOBAL=str(home / ".gitconfig"))
            servers.append(HostProcess(env, home))
    except BaseException:
        for server in servers:
            server.stop()
        raise
    return home, servers


class _Saver:
    """One keep-alive connection to a server that posts when both of a pair are ready."""

    def __init__(self, server):
        self.conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=60)

    def post(self, path, body):
        self.conn.request("POST", path, body=json.dumps(body).encode(),
                          headers={"Content-Type": "application/json"})
        resp = self.conn.getresponse()
        return resp.status, json.loads(resp.read())


def _in_pairs(savers, bodies_of, path, after_pair=None):
    """PAIRS saves on each server, each pair sent at the same moment; every
    answer as it came."""
    start = threading.Barrier(2)
    answers = [[], []]
    failures = []

    def send(side):
        try:
            for i in range(PAIRS):
                start.wait(timeout=60)
                answers[side].append(savers[side].post(path, bodies_of(side, i)))
                start.wait(timeout=60)
                if side == 0 and after_pair is not None:
                    after_pair(i)
        except BaseException as e:  # noqa: BLE001 - shown by the test
            failures.append(e)
            start.abort()

    threads = [threading.Thread(target=send, args=(side,)) for side in (0, 1)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(300)
    if failures:
        raise failures[0]
    return answers


@pytest.fixture
def two_servers(tmp_path):
    home, servers = _servers(tmp_path)
    yield home, servers
    for server in servers:
        server.stop()


def test_simultaneous_configuration_saves_from_two_servers_all_land(two_servers):
    home, servers = two_servers
    savers = [_Saver(server) for server in servers]
    answers = _in_pairs(savers, lambda side, i: {f"side{side}_{i}": i}, "/api/config")
    assert {a[0] for side in answers for a in side} == {200}
    stored = json.loads((home / ".quillon" / "config.json").read_text(encoding="utf-8"))
    lost = [f"side{side}_{i}" for side in (0, 1) for i in range(PAIRS) if stored.get(f"side{side}_{i}") != i]
    assert lost == []


def test_simultaneous_run_settings_saves_from_two_servers_all_land(two_servers):
    home, servers = two_servers
    savers = [_Saver(server) for server in servers]
    store = home / ".quillon" / "run_config.json"
    lost = []

    def check(i):  # after each pair: each server's latest setting is there
        stored = json.loads(store.read_text(encoding="utf-8"))
        for side, name in enumerate(("one", "two")):
            if stored.get(str(home / name)) != {"compiler": f"{name}-{i}"}:
                lost.append((i, name, stored.get(str(home / name))))

    answers = _in_pairs(savers, lambda side, i: {"compiler": f"{('one', 'two')[side]}-{i}"}, "/api/run/config",
                        after_pair=check)
    assert {a[0] for side in answers for a in side} == {200}
    assert lost == []
