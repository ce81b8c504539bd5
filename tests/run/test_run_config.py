"""GET/POST /api/run/config and the run_config.json store."""
import json
import os
import threading

import flask
import pytest

import utils
from tests.run.run_exec_support import run  # noqa: F401


@pytest.fixture
def store_path(run, tmp_path, monkeypatch, workspace):
    path = tmp_path / "home" / ".quillon" / "run_config.json"
    monkeypatch.setattr(run, "_RUN_FILE_CONFIG_PATH", str(path))
    return path


def get(client):
    r = client.get("/api/run/config")
    return r.status_code, r.get_json()


def post(client, body, **query):
    r = client.post("/api/run/config", json=body, query_string=query)
    return r.status_code, r.get_json()


EMPTY = {"run_file": "", "npm_script": "", "compiler": ""}


def test_store_path_is_in_the_home_folder(run):
    assert run._RUN_FILE_CONFIG_PATH == os.path.join(os.path.expanduser("~"), ".quillon",
                                                     "run_config.json")


def test_first_get_and_post(client, store_path, workspace):
    code, body = get(client)
    assert code == 200 and body == EMPTY and list(body) == ["run_file", "npm_script", "compiler"]
    assert not store_path.parent.exists()
    code, body = post(client, {"run_file": "main.py", "other": 1})
    assert code == 200
    assert body == {"ok": True, "run_file": "main.py", "npm_script": "", "compiler": ""}
    assert list(body) == ["ok", "run_file", "npm_script", "compiler"]
    assert store_path.read_text() == '{\n  "%s": {\n    "run_file": "main.py"\n  }\n}' % workspace


def test_partial_updates_and_projects(client, store_path, workspace):
    post(client, {"run_file": "a.py", "npm_script": "dev"})
    post(client, {"compiler": "g++"})
    assert get(client)[1] == {"run_file": "a.py", "npm_script": "dev", "compiler": "g++"}
    utils.save_config({"workspace": str(workspace), "project": "missing-but-own-key"})
    assert get(client)[1] == EMPTY
    post(client, {"run_file": "", "npm_script": None})
    assert get(client)[1] == {"run_file": "", "npm_script": None, "compiler": ""}
    data = json.loads(store_path.read_text())
    assert list(data) == [str(workspace), os.path.join(str(workspace), "missing-but-own-key")]
    assert data[str(workspace)] == {"run_file": "a.py", "npm_script": "dev", "compiler": "g++"}


@pytest.mark.parametrize("body", [{}, None])
def test_empty_post_creates_an_empty_entry(client, store_path, workspace, body):
    r = client.post("/api/run/config", data=json.dumps(body), content_type="application/json")
    assert r.get_json() == {"ok": True, **EMPTY}
    assert json.loads(store_path.read_text()) == {str(workspace): {}}


def test_non_ascii_written_as_is(client, store_path, workspace):
    utils.save_config({"workspace": str(workspace), "project": "项目"})
    post(client, {"run_file": "主.py"})
    text = store_path.read_text(encoding="utf-8")
    assert "项目" in text and "主.py" in text and "\\u" not in text
    assert get(client)[1]["run_file"] == "主.py"


# Workspace and project names of bytes that are not UTF-8, as a file
# system may hold them: Latin-1, a cut-off character, and the bytes of an
# encoded surrogate.
@pytest.mark.parametrize("workspace_name, project", [
    (b"ws-\xff\xfe", None),
    (b"ws-caf\xe9", b"proj-\xe4\xb8"),
    ("项目".encode() + b"-\xed\xb3\xbf", "主".encode()),
], ids=["latin1-workspace", "cut-character-project", "surrogate-bytes"])
@pytest.mark.parametrize("where", ["host-default", "config-file"])
def test_a_workspace_path_that_is_not_utf8_keys_the_settings_by_its_bytes(
        client, run, store_path, tmp_path, monkeypatch, workspace_name, project, where):
    root = os.fsencode(tmp_path) + b"/" + workspace_name
    os.mkdir(root)
    if where == "host-default":
        utils.save_config({} if project is None else {"project": os.fsdecode(project)})
        monkeypatch.setattr(run, "WORKSPACE", os.fsdecode(root))
    else:  # as a hand edit or a tool writes it: the undecodable bytes as escapes
        config = {"workspace": os.fsdecode(root)}
        if project is not None:
            config["project"] = os.fsdecode(project)
        path = os.path.join(utils.CONFIG_DIR, "config.json")
        with open(path, "w", encoding="ascii") as fh:
            json.dump(config, fh)
    key = os.fsdecode(root if project is None else root + b"/" + project)
    assert run._get_run_config_key() == key
    assert post(client, {"run_file": "a.py"}) == (200, {"ok": True, "run_file": "a.py", "npm_script": "",
                                                        "compiler": ""})
    assert post(client, {"compiler": "gcc"})[0] == 200
    assert get(client) == (200, {"run_file": "a.py", "npm_script": "", "compiler": "gcc"})
    # The file is UTF-8, and Python's own reading of it names the same path.
    stored = json.loads(store_path.read_bytes().decode("utf-8"))
    assert stored == {key: {"run_file": "a.py", "compiler": "gcc"}}
    assert os.fsencode(next(iter(stored))) == (root if project is None else root + b"/" + project)
    # Read back by a fresh load, the store keeps it under the same key.
    assert list(run._load_run_file_config()) == [key]


def test_settings_of_workspaces_differing_in_one_undecodable_byte_stay_apart(
        client, run, store_path, tmp_path, monkeypatch):
    utils.save_config({})
    # The last two are the text of the escape the file holds for 0xff, and
    # the bytes that would encode the character it stands for: neither is
    # the folder whose name ends in the byte 0xff.
    names = ((b"\xfe", "gcc"), (b"\xff", "clang"), (b"\\udcff", "tcc"), (b"\xed\xb3\xbf", "icc"))
    for byte, compiler in names:
        monkeypatch.setattr(run, "WORKSPACE", os.fsdecode(os.fsencode(tmp_path) + b"/ws" + byte))
        assert post(client, {"compiler": compiler})[0] == 200
    assert len(json.loads(store_path.read_bytes().decode("utf-8"))) == len(names)
    for byte, compiler in names:
        monkeypatch.setattr(run, "WORKSPACE", os.fsdecode(os.fsencode(tmp_path) + b"/ws" + byte))
        assert get(client)[1]["compiler"] == compiler


def test_hand_edit_seen_at_next_request(client, store_path, workspace):
    post(client, {"compiler": "gcc"})
    store_path.write_text(json.dumps({str(workspace): {"compiler": "clang"}}))
    assert get(client)[1]["compiler"] == "clang"


@pytest.mark.parametrize("content", [b"{not json", b"\xff\xfe{}", b"[1, 2]", b"", b'"text"'])
def test_corrupt_file_is_kept_aside(client, store_path, workspace, content):
    store_path.parent.mkdir(parents=True)
    store_path.write_bytes(content)
    assert get(client) == (200, EMPTY)
    aside = [p for p in store_path.parent.iterdir() if p.name.startswith("run_config.json.corrupt-")]
    assert len(aside) == 1 and aside[0].read_bytes() == content
    code, body = post(client, {"compiler": "gcc"})
    assert code == 200 and body["compiler"] == "gcc"
    assert json.loads(store_path.read_text()) == {str(workspace): {"compiler": "gcc"}}
    assert aside[0].read_bytes() == content


def test_entry_that_is_not_an_object_is_500(client, store_path, workspace):
    store_path.parent.mkdir(parents=True)
    store_path.write_text(json.dumps({str(workspace): "text", "other": {"compiler": "x"}}))
    assert get(client)[0] == 500
    assert post(client, {"compiler": "y"})[0] == 500
    assert json.loads(store_path.read_text())["other"] == {"compiler": "x"}


@pytest.mark.parametrize("body", [[1], "text", 5])
def test_body_that_is_not_an_object_is_refused(client, store_path, body):
    assert post(client, body) == (400, {"error": "Request body must be a JSON object"})


@pytest.mark.parametrize("body, error", [
    ({"compiler": 2**70}, "compiler cannot be stored: a number too large to store"),
    ({"npm_script": "a" * 5000}, "npm_script is too long: at most 4096 bytes as JSON"),
    # The file to run is a path: held to the longest one the system takes.
    ({"run_file": "a" * 4096}, "run_file is too long (at most 4095 bytes)"),
    # Stored two levels down, so the file stays within what its reader reads.
    ({"compiler": json.loads("[" * 511 + "]" * 511)},
     "compiler is nested too deeply: at most 510 levels"),
])
def test_member_that_cannot_be_kept_is_refused(client, store_path, body, error):
    assert post(client, body) == (400, {"error": error})
    assert not store_path.exists()
    # The store still takes the next good change.
    assert post(client, {"compiler": "gcc"})[0] == 200


def test_member_at_the_depth_budget_is_kept_and_read_back(client, store_path, workspace):
    deep = json.loads("[" * 510 + "]" * 510)
    assert post(client, {"compiler": deep})[0] == 200
    assert get(client)[1]["compiler"] == deep
    assert post(client, {"run_file": "a.py"})[0] == 200  # read, not set aside
    assert get(client)[1] == {"run_file": "a.py", "npm_script": "", "compiler": deep}


def test_failed_save_is_an_error(client, store_path, workspace):
    store_path.parent.parent.mkdir(parents=True)
    store_path.parent.write_text("a file where the folder should be")
    code, body = post(client, {"compiler": "gcc"})
    assert code == 500 and "error" in body and "ok" not in body
    assert get(client) == (200, EMPTY)


def test_folder_in_place_of_the_file_is_not_replaced(client, store_path, workspace):
    store_path.mkdir(parents=True)
    (store_path / "keep").write_text("x")
    assert get(client) == (200, EMPTY)
    assert post(client, {"compiler": "gcc"})[0] == 500
    assert (store_path / "keep").read_text() == "x"


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads any file")
def test_unreadable_file_is_never_overwritten(client, store_path, workspace):
    store_path.parent.mkdir(parents=True)
    store_path.write_text(json.dumps({"other": {"compiler": "x"}}))
    store_path.chmod(0)
    try:
        assert post(client, {"compiler": "gcc"})[0] == 500
    finally:
        store_path.chmod(0o600)
    assert json.loads(store_path.read_text()) == {"other": {"compiler": "x"}}


def test_write_is_atomic_and_keeps_the_mode(client, store_path, workspace):
    post(client, {"compiler": "gcc"})
    store_path.chmod(0o600)
    post(client, {"compiler": "g++"})
    assert store_path.stat().st_mode & 0o777 == 0o600
    # No temporary file left; the lock file two servers take turns on stays.
    assert sorted(p.name for p in store_path.parent.iterdir()) == ["run_config.json", "run_config.json.lock"]


def test_concurrent_posts_for_two_projects_all_survive(app, run, store_path, monkeypatch):
    # The project key normally comes from the host configuration; here each
    # request names its own, so two projects are written at the same time.
    monkeypatch.setattr(run, "_get_run_config_key", lambda: flask.request.args["key"])
    rounds = 40
    errors = []

    def writer(key):
        client = app.test_client()
        for i in range(rounds):
            code, body = post(client, {"run_file": f"{key}-{i}.py"}, key=key)
            if code != 200:
                errors.append(body)
            code, body = post(client, {"compiler": f"c{i}"}, key=key)
            if code != 200 or body["run_file"] != f"{key}-{i}.py":
                errors.append(body)

    threads = [threading.Thread(target=writer, args=(k,)) for k in ("/ws/a", "/ws/b", "/ws/c")]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert errors == []
    data = json.loads(store_path.read_text())
    assert data == {k: {"run_file": f"{k}-{rounds - 1}.py", "compiler": f"c{rounds - 1}"}
                    for k in ("/ws/a", "/ws/b", "/ws/c")}


def test_load_and_save_functions(run, store_path, workspace):
    assert run._get_run_config_key() == str(workspace)
    store = run._load_run_file_config()
    assert store is run._RUN_FILE_CONFIG and store == {}
    store["k"] = {"compiler": "gcc"}
    assert run._save_run_file_config() is None
    assert json.loads(store_path.read_text()) == {"k": {"compiler": "gcc"}}
    utils.save_config({"workspace": str(workspace), "project": "p"})
    assert run._get_run_config_key() == os.path.join(str(workspace), "p")


def test_store_holding_itself_is_not_saved(run, store_path, workspace, capsys):
    store = run._load_run_file_config()
    loop = []
    loop.append(loop)
    store["k"] = {"compiler": loop}
    try:
        assert run._save_run_file_config() is None
    finally:
        store.clear()
    assert not store_path.exists()
    assert ("[run] Cannot save the run configuration: the store holds a value nested deeper "
            "than 1024 levels") in capsys.readouterr().out


def test_read_only_file_is_not_replaced(client, store_path, workspace):
    store_path.parent.mkdir(parents=True)
    store_path.write_text(json.dumps({"other": {"compiler": "x"}}))
    store_path.chmod(0o444)
    try:
        code, body = post(client, {"compiler": "gcc"})
    finally:
        store_path.chmod(0o644)
    assert (code, body) == (500, {"error": "Run configuration not saved: [Errno 13] "
                                           f"Permission denied: '{store_path}'"})
    assert json.loads(store_path.read_text()) == {"other": {"compiler": "x"}}


def test_linked_file_is_written_through(client, store_path, workspace, tmp_path):
    kept = tmp_path / "dotfiles" / "run_config.json"
    kept.parent.mkdir()
    kept.write_text("{}")
    store_path.parent.mkdir(parents=True)
    store_path.symlink_to(kept)
    assert post(client, {"compiler": "gcc"})[0] == 200
    assert store_path.is_symlink()
    assert json.loads(kept.read_text()) == {str(workspace): {"compiler": "gcc"}}


def test_file_is_written_as_json_dumps_writes_it(client, store_path, workspace):
    assert post(client, {"run_file": "é/main.py", "npm_script": ["a", 1, None], "compiler": 2.5})[0] == 200
    text = store_path.read_text(encoding="utf-8")
    assert text == json.dumps(json.loads(text), indent=2, ensure_ascii=False)
    assert json.loads(text) == {str(workspace): {"run_file": "é/main.py", "npm_script": ["a", 1, None],
                                                 "compiler": 2.5}}


RUN_CONFIG_PROJECTS = 1000  # the most projects the store keeps


def test_a_store_of_many_projects_keeps_its_budget(client, store_path, workspace, capsys):
    # 100,000 projects (5 MB) took 11-13 s per request, growing with the
    # square of their number: now one pass, and only the first 1,000 kept.
    records = {f"/p/{i}": {"run_file": f"m{i}.py"} for i in range(100_000)}
    records[str(workspace)] = {"run_file": "mine.py"}
    records["/p/5"] = {"run_file": "again.py"}
    store_path.parent.mkdir(parents=True)
    store_path.write_text(json.dumps(records))
    assert get(client) == (200, EMPTY)  # this workspace's record was past the budget
    utils.save_config({"workspace": "/p", "project": "5"})
    assert get(client) == (200, {"run_file": "again.py", "npm_script": "", "compiler": ""})
    problem = (f"{store_path} holds more than the run configuration keeps (1000 projects, "
               "262144 bytes each): read without 99001 of them")
    assert f"[run] {problem}" in capsys.readouterr().out
    # A save would write only what was read: the 99,001 other projects'
    # settings are the user's, so nothing is saved, for a kept project or
    # a new one, and the file stays as it is.
    before = store_path.read_bytes()
    for project in ("5", "new"):
        utils.save_config({"workspace": "/p", "project": project})
        assert post(client, {"npm_script": "dev"}) == (
            500, {"error": f"Run configuration not saved: {problem}"})
        assert store_path.read_bytes() == before


def test_a_store_of_the_most_projects_takes_no_new_one(client, store_path, workspace):
    records = {f"/p/{i}": {"run_file": f"m{i}.py"} for i in range(RUN_CONFIG_PROJECTS)}
    store_path.parent.mkdir(parents=True)
    store_path.write_text(json.dumps(records))
    # A new project would take another's place: refused, the file untouched.
    before = store_path.read_bytes()
    assert post(client, {"run_file": "new.py"}) == (400, {
        "error": "Run configuration not saved: it keeps the settings of at most 1000 projects"})
    assert store_path.read_bytes() == before
    # A project it keeps is saved, with every other one.
    utils.save_config({"workspace": "/p", "project": "5"})
    assert post(client, {"npm_script": "dev"})[0] == 200
    saved = json.loads(store_path.read_text())
    assert saved == {**records, "/p/5": {"run_file": "m5.py", "npm_script": "dev"}}
    assert list(saved)[:2] == ["/p/0", "/p/1"]


def test_a_store_past_its_read_budget_is_not_read_nor_overwritten(client, store_path, workspace):
    store_path.parent.mkdir(parents=True)
    store_path.write_text(json.dumps({str(workspace): {"run_file": "a.py"}}) + " " * (8 << 20))
    before = store_path.read_bytes()
    assert get(client) == (200, EMPTY)
    code, body = post(client, {"run_file": "b.py"})
    assert code == 500 and body["error"].startswith("Run configuration not saved: larger than 8388608 bytes")
    assert store_path.read_bytes() == before


def by_key(run, monkeypatch):
    """Each request names its project key (?key=), as many projects would."""
    monkeypatch.setattr(run, "_get_run_config_key", lambda: flask.request.args["key"])


def stored_size(store):
    """The bytes the store takes in its file, as it is written."""
    return len(json.dumps(store, indent=2, ensure_ascii=False).encode("utf-8"))


def added_size(key, record):
    """The bytes one more project adds to a store that holds some."""
    return stored_size({key: record}) - len("{\n\n}") + len(",\n")


MEMBERS = ("run_file", "npm_script", "compiler")
# The heaviest member of 4096 bytes as JSON: a value every two bytes.
HEAVIEST = json.loads("[" + ",".join(["0"] * 2047) + "]")
DEEPEST = json.loads("[" * 510 + "]" * 510)


@pytest.mark.parametrize("values", [
    {name: DEEPEST for name in MEMBERS},
    {name: HEAVIEST for name in MEMBERS},
    {"run_file": "a" * 4094, "npm_script": "é" * 2047, "compiler": "\u0001" * 681},  # 4096 each as JSON
    {"run_file": "/".join(["d" * 254] * 16), "npm_script": {"k" * 4087: None}, "compiler": [[], {}, ""]},
], ids=["deepest", "heaviest", "longest", "mixed"])
@pytest.mark.parametrize("project", ["p", "/".join(["项目" * 42] * 16)], ids=["short-key", "long-key"])
def test_settings_at_every_member_limit_are_saved_and_read_back(client, store_path, workspace, values, project):
    assert all(len(json.dumps(v, ensure_ascii=False, separators=(",", ":")).encode()) <= 4096
               for v in values.values())
    utils.save_config({"workspace": str(workspace), "project": project})
    assert post(client, values) == (200, {"ok": True, **values})
    assert get(client) == (200, values)
    # Read whole by the next save too, not left out as past a budget.
    assert post(client, {"compiler": "gcc"}) == (200, {"ok": True, **values, "compiler": "gcc"})
    assert json.loads(store_path.read_text(encoding="utf-8")) == {
        os.path.join(str(workspace), project): {**values, "compiler": "gcc"}}


def test_the_most_projects_are_saved_and_read_back(app, run, store_path, workspace, monkeypatch):
    by_key(run, monkeypatch)
    client = app.test_client()
    saved = {}
    for i in range(RUN_CONFIG_PROJECTS):
        key = f"/ws/{i:04}/" + "k" * 200
        saved[key] = {"run_file": f"m{i}.py", "compiler": [i, "x" * 100]}
    # All but the last few as the server writes them (a save each through
    # the route would cost the square of their number); those few, the
    # last of them the thousandth, through the route onto what is there.
    through_route = list(saved)[-3:]
    store_path.parent.mkdir(parents=True)
    store_path.write_text(json.dumps({k: v for k, v in saved.items() if k not in through_route},
                                     indent=2, ensure_ascii=False), encoding="utf-8")
    for key in through_route:
        assert post(client, saved[key], key=key)[0] == 200
    assert run._load_run_file_config() == saved
    assert json.loads(store_path.read_text(encoding="utf-8")) == saved
    for key in (next(iter(saved)), key):
        assert get_for(client, key) == {"run_file": saved[key]["run_file"], "npm_script": "",
                                        "compiler": saved[key]["compiler"]}


def get_for(client, key):
    r = client.get("/api/run/config", query_string={"key": key})
    assert r.status_code == 200
    return r.get_json()


def test_a_save_past_the_read_budget_is_refused_and_changes_nothing(app, run, store_path, workspace,
                                                                    monkeypatch):
    # Nested members balloon in the indented file (about 525 KB each for
    # 1 KB sent): the save that would take it past the 8 MiB the server
    # reads of it is refused, where it used to be written and then read as
    # nothing, with every later save failing.
    by_key(run, monkeypatch)
    client = app.test_client()
    first = {"run_file": "app.py", "compiler": "python3"}
    assert post(client, first, key="p0")[0] == 200
    store = {"p0": first}
    size = stored_size(store)
    refused = None
    for i in range(1, 40):
        change = {"compiler": DEEPEST}
        key = f"p{i}"
        if size + added_size(key, change) > 8 << 20:
            refused = (key, change)
            break
        assert post(client, change, key=key)[0] == 200
        store[key] = change
        size += added_size(key, change)
    assert refused is not None
    before = store_path.read_bytes()
    assert len(before) == stored_size(store) <= 8 << 20

    def too_large(size):
        return (400, {"error": f"Run configuration not saved: the file would be {size} bytes, more than "
                               "the 8388608 the server reads of it; make these settings smaller or clear "
                               "another project's"})

    key, change = refused
    assert post(client, change, key=key) == too_large(stored_size({**store, key: change}))
    # A growing change of a project it keeps, the same.
    grown = {**first, "compiler": DEEPEST, "npm_script": DEEPEST}
    assert post(client, grown, key="p0") == too_large(stored_size({**store, "p0": grown}))
    assert store_path.read_bytes() == before
    assert run._RUN_FILE_CONFIG == store  # the refused changes are not held either
    # Every project reads back, and a change that fits is saved.
    assert get_for(client, "p0") == {"run_file": "app.py", "npm_script": "", "compiler": "python3"}
    assert get_for(client, "p1")["compiler"] == DEEPEST
    assert post(client, {"npm_script": "dev"}, key="p0")[0] == 200
    store["p0"] = {**first, "npm_script": "dev"}
    assert json.loads(store_path.read_text()) == store

    # The largest file that reads back is saved: exactly 8 MiB, its last
    # setting through the route; then one byte more is refused.
    fill, size = 0, stored_size(store)
    while size + added_size(f"f{fill}", {"run_file": "a" * 4094}) <= (8 << 20) - 300:
        store[f"f{fill}"] = {"run_file": "a" * 4094}
        size += added_size(f"f{fill}", store[f"f{fill}"])
        fill += 1
    store_path.write_text(json.dumps(store, indent=2, ensure_ascii=False), encoding="utf-8")
    last = {"run_file": "", "npm_script": ""}
    last["run_file"] = "a" * min(4094, (8 << 20) - size - added_size("last", last))
    last["npm_script"] = "b" * ((8 << 20) - size - added_size("last", last))
    assert post(client, last, key="last") == (200, {"ok": True, **last, "compiler": ""})
    store["last"] = last
    assert store_path.stat().st_size == 8 << 20 and run._load_run_file_config() == store
    assert get_for(client, "last") == {**last, "compiler": ""}
    assert post(client, {"compiler": ""}, key="last") == too_large((8 << 20) + len(',\n    "compiler": ""'))
    assert store_path.stat().st_size == 8 << 20


@pytest.mark.parametrize("extra", [
    {"deep": {"compiler": json.loads("[" * 600 + "]" * 600)}},  # past what the file's reader parses
    {f"/p/{i}": {} for i in range(RUN_CONFIG_PROJECTS)},  # one project more than it keeps
    {"heavy": {f"m{i}": [0] * 2000 for i in range(5)}},  # a record past its weight
], ids=["nested", "projects", "record"])
def test_a_store_that_would_not_read_back_is_not_saved(run, store_path, workspace, capsys, extra):
    # Only the host's own code can put such a store there (the route
    # refuses each member first): it is not written, as the reader would
    # set the file aside or leave projects out.
    store = run._load_run_file_config()
    store["mine"] = {"compiler": "gcc"}
    run._save_run_file_config()
    before = store_path.read_bytes()
    store.update(extra)
    try:
        run._save_run_file_config()
    finally:
        store.clear()
    assert store_path.read_bytes() == before
    assert ("[run] Cannot save the run configuration: the file would not read back whole (1000 projects, "
            "262144 bytes each, nested at most 512 levels)") in capsys.readouterr().out
