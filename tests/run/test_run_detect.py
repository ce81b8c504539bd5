"""GET /api/run/detect on real project folders."""
import json
import os

import pytest

import utils
from tests.run.ports_helpers import run_module  # noqa: F401

DEFAULT = utils.get_default_compiler()


def detect(client):
    r = client.get("/api/run/detect")
    assert r.status_code == 200
    return r.get_json()


def make(folder, files=(), folders=(), contents=None):
    folder.mkdir(parents=True, exist_ok=True)
    for name in files:
        path = folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text((contents or {}).get(name, ""))
    for name in folders:
        (folder / name).mkdir(parents=True)
    return folder


@pytest.fixture
def project(workspace):
    utils.save_config({"workspace": str(workspace), "project": "proj"})
    return workspace / "proj"


@pytest.mark.parametrize("files, folders, want", [
    (["requirements.txt", "package.json"], [],
     {"type": "python", "label": "Python", "entry_files": [], "compiler": DEFAULT,
      "has_node": True}),
    (["app.py", "package.json"], [], {"type": "node", "compiler": "node"}),
    (["setup.py"], [], {"type": "python", "entry_files": ["setup.py"]}),
    (["go.mod", "main.go"], [], {"type": "go", "label": "Go", "compiler": "go run",
                                 "entry_files": ["main.go"]}),
    (["go.mod", "Cargo.toml"], [], {"type": "go"}),
    (["Cargo.toml", "Makefile", "src/lib.rs"], [],
     {"type": "rust", "label": "Rust", "compiler": "cargo run", "entry_files": ["src/lib.rs"]}),
    (["pom.xml", "main.c"], [], {"type": "java", "label": "Java", "compiler": "java",
                                 "entry_files": []}),
    (["x.h"], [], {"type": "c_cpp", "label": "C/C++", "compiler": "gcc",
                   "build_system": "direct", "entry_files": []}),
    (["x.hpp"], [], {"type": "c_cpp", "compiler": "g++"}),
    (["Makefile", "CMakeLists.txt"], [], {"type": "c_cpp", "build_system": "cmake"}),
    (["main.c"], ["Makefile"], {"type": "c_cpp", "build_system": "direct",
                                "entry_files": ["main.c"]}),
    ([], ["package.json"], {"type": "node", "scripts": {}, "entry_files": []}),
    ([], ["requirements.txt"], {"type": "python"}),
    (["run.sh", "README.md"], [], {"type": "shell", "label": "Shell", "compiler": "bash",
                                   "entry_files": ["run.sh"]}),
    (["README.md"], [], {"type": "unknown", "label": "未知", "compiler": DEFAULT,
                         "entry_files": [], "scripts": {}}),
    (["MAIN.C", "App.PY"], [], {"type": "unknown"}),
])
def test_detect_table(client, project, files, folders, want):
    make(project, files, folders)
    body = detect(client)
    for key, value in want.items():
        assert body[key] == value, key
    assert body["project_dir"] == os.path.join(str(project.parent), "proj")
    assert ("has_node" in body) == (want.get("has_node") is True)
    assert ("build_system" in body) == (body["type"] == "c_cpp")


def test_member_order(client, project):
    make(project, ["Makefile", "main.cpp"])
    assert list(detect(client)) == ["type", "label", "scripts", "entry_files", "compiler",
                                    "build_system", "project_dir"]
    (project / "requirements.txt").write_text("")
    (project / "package.json").write_text("{}")
    assert list(detect(client)) == ["type", "label", "scripts", "entry_files", "compiler",
                                    "has_node", "project_dir"]


def test_go_candidates_first_and_once(client, project):
    make(project, ["go.mod", "util.go", "main.go", "cmd/main.go"])
    entries = detect(client)["entry_files"]
    assert entries[:2] == ["main.go", "cmd/main.go"]
    assert sorted(entries) == ["cmd/main.go", "main.go", "util.go"]


@pytest.mark.parametrize("package, files, scripts, entries", [
    ({"scripts": {"dev": "vite"}}, [], {"dev": "vite"}, ["index.js"]),
    ({"main": "server.js"}, ["server.js", "app.js"], {}, ["server.js", "app.js"]),
    ({"main": ""}, ["src/index.ts"], {}, ["src/index.ts"]),
    ({"main": "index.js"}, ["index.js"], {}, ["index.js"]),
    ({"scripts": ["odd"]}, [], ["odd"], ["index.js"]),
    ([1, 2], ["index.js"], {}, []),
    ("{not json", ["index.js"], {}, []),
])
def test_node_package_json(client, project, package, files, scripts, entries):
    make(project, files)
    text = package if isinstance(package, str) else json.dumps(package)
    (project / "package.json").write_text(text)
    body = detect(client)
    assert body["type"] == "node" and body["compiler"] == "node"
    assert body["scripts"] == scripts
    assert body["entry_files"] == entries


def test_missing_project_and_no_project(client, workspace):
    utils.save_config({"workspace": str(workspace), "project": "absent"})
    body = detect(client)
    assert body == {"type": "unknown", "label": "未知", "scripts": {}, "entry_files": [],
                    "compiler": DEFAULT, "project_dir": os.path.join(str(workspace), "absent")}
    utils.save_config({"workspace": str(workspace)})
    make(workspace, ["a.py"])
    body = detect(client)
    assert body["type"] == "python" and body["project_dir"] == str(workspace)


@pytest.mark.parametrize("project_name", ["../outside", "link"])
def test_project_outside_the_workspace_is_not_examined(client, workspace, tmp_path,
                                                      project_name):
    make(tmp_path / "outside", ["package.json"], contents={"package.json": '{"scripts": {"a": "b"}}'})
    (workspace / "link").symlink_to(tmp_path / "outside")
    make(workspace, ["run.sh"])
    utils.save_config({"workspace": str(workspace), "project": project_name})
    body = detect(client)
    assert body["project_dir"] == str(workspace)
    assert body["type"] == "shell" and body["scripts"] == {}


def test_detect_function_defaults(run_module, tmp_path):
    for value in (None, "", str(tmp_path / "missing")):
        assert run_module._detect_project_type(value)["type"] == "unknown"
    assert "project_dir" not in run_module._detect_project_type(str(tmp_path))
