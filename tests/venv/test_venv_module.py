"""The module's frame: its blueprint, its routes and its constants."""


def test_blueprint_and_routes(app, venv_mod):
    assert venv_mod.bp.name == "venv"
    rules = {r.rule: (r.endpoint, r.methods - {"HEAD", "OPTIONS"}) for r in app.url_map.iter_rules()}
    assert rules["/api/compilers"] == ("venv.list_compilers", {"GET"})
    assert rules["/api/venv/create"] == ("venv.create_venv", {"POST"})
    assert rules["/api/venv/list"] == ("venv.list_venvs", {"GET"})
    assert rules["/api/venv/activate"] == ("venv.activate_venv", {"POST"})
    assert rules["/api/venv/packages"] == ("venv.list_packages", {"GET"})


def test_constants(venv_mod):
    assert venv_mod._VENV_DIR_NAMES == (".venv", "venv", "env", ".env")
    assert len(venv_mod._SKIP_DIRS) == 22
    assert {"node_modules", "Program Files (x86)", ".coverage"} <= venv_mod._SKIP_DIRS


def test_a_failing_configuration_read_is_answered_as_an_error(client, venv_mod, monkeypatch):
    def broken():
        raise ValueError("config.json does not hold a JSON object")

    monkeypatch.setattr(venv_mod, "load_config", broken)
    for method, url in (("get", "/api/venv/list"), ("get", "/api/venv/packages"),
                        ("post", "/api/venv/activate"), ("post", "/api/venv/create")):
        kwargs = {"json": {"path": "x"}} if method == "post" else {}
        r = getattr(client, method)(url, **kwargs)
        assert r.status_code == 500
        assert r.get_json() == {"error": "config.json does not hold a JSON object"}


def test_bodies_that_are_not_objects_or_paths_that_are_not_text(client, workspace):
    for url in ("/api/venv/create", "/api/venv/activate"):
        r = client.post(url, data="[1]", content_type="application/json")
        assert (r.status_code, r.get_json()) == (400, {"error": "Request body must be a JSON object"})
        r = client.post(url, json={"path": ["x"]})
        assert (r.status_code, r.get_json()) == (400, {"error": "path must be text"})


def test_helpers(venv_mod, workspace, tmp_path):
    (workspace / "proj").mkdir()
    (workspace / "proj" / "go.mod").write_text("")
    (tmp_path / "elsewhere").mkdir()
    assert venv_mod._get_effective_base({"workspace": str(workspace), "project": "proj"}) == \
        str(workspace / "proj")
    assert venv_mod._get_effective_base({"workspace": str(workspace), "project": str(tmp_path / "elsewhere")}) == \
        str(workspace)
    assert venv_mod._get_effective_base() == str(workspace)  # loads the configuration itself
    assert venv_mod._detect_project_type(str(workspace / "proj")) == "go"
    assert venv_mod._is_venv_dir(str(workspace)) is False
    assert venv_mod._paths_same("/a/b/../c/", "/a/c") is True
    assert venv_mod._paths_same("", "") is False
    assert venv_mod._paths_same(None, "/a") is False
    assert venv_mod._scan_venv_dirs(str(tmp_path / "missing")) == []
