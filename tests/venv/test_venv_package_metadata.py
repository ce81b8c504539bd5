"""GET /api/venv/packages on a Python environment: read from its metadata
files, never by running it, and the same answer as the environment's own
`pip list --format=json`."""
import base64
import hashlib
import json
import os
import pathlib
import subprocess
import sys
import zipfile

import pytest

import utils
from tests.venv.venv_helpers import pythons

PY = f"python{sys.version_info[0]}.{sys.version_info[1]}"
_PYTHONS = pythons()


def _store(**keys):
    config = utils.load_config()
    config.update(keys)
    utils.save_config(config)


def _wheel(folder, name, version, dist_name=None):
    """A minimal wheel of one module, as any build backend makes it."""
    dist = dist_name or name.replace("-", "_").replace(".", "_")
    info = f"{dist}-{version}.dist-info"
    files = {
        f"{dist.lower()}_mod.py": "VALUE = 1\n",
        f"{info}/METADATA": f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n\n",
        f"{info}/WHEEL": "Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    }
    record = ""
    for path, text in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(text.encode()).digest()).rstrip(b"=").decode()
        record += f"{path},sha256={digest},{len(text.encode())}\n"
    record += f"{info}/RECORD,,\n"
    path = folder / f"{dist}-{version}-py3-none-any.whl"
    with zipfile.ZipFile(path, "w") as zf:
        for name_in_zip, text in files.items():
            zf.writestr(name_in_zip, text)
        zf.writestr(f"{info}/RECORD", record)
    return path


# Names and versions in the forms projects publish them: case, dots,
# underscores and runs of separators; versions pip shows normalised.
_NAMES = [("Django-Like", "4.2.7"), ("zope.interface", "6.1"), ("Foo_Bar", "1.0.0"),
          ("a", "0.1"), ("B", "2"), ("ruamel.yaml.clib", "0.2.8"), ("typing_extensions", "4.8.0"),
          ("PyYAML", "6.0.1"), ("x-y_z", "1.0rc1"), ("odd", "1.0.post2"), ("dev-pkg", "3.0.dev1"),
          ("local-pkg", "1.0+abc.5")]
_NAMES += [(f"pkg{i:02d}", f"1.{i}.0") for i in range(45)]


@pytest.fixture(scope="module")
def wheels(tmp_path_factory):
    folder = tmp_path_factory.mktemp("wheels")
    return [_wheel(folder, name, version) for name, version in _NAMES]


def _pip_list(env):
    done = subprocess.run([str(env / "bin" / "pip"), "list", "--format=json"], capture_output=True,
                          text=True, cwd=env, check=True,
                          env=dict(os.environ, PIP_DISABLE_PIP_VERSION_CHECK="1"))
    return json.loads(done.stdout)


@pytest.mark.parametrize("python", ["host", "3.13"])
@pytest.mark.parametrize("system_site", [False, True])
def test_a_real_environment_lists_what_its_pip_lists(client, project, wheels, tmp_path, system_site,
                                                     python):
    """The host's Python (its pip reads the metadata) and 3.13 (its pip
    takes versions from the folder names)."""
    if python != "host" and python not in _PYTHONS:
        pytest.skip(f"no Python {python} on this machine")
    executable = sys.executable if python == "host" else _PYTHONS[python]
    env = project / ".venv"
    flags = ["--system-site-packages"] if system_site else []
    subprocess.run([executable, "-m", "venv", *flags, str(env)], check=True, capture_output=True)
    subprocess.run([str(env / "bin" / "pip"), "install", "--no-index", "--no-deps", "-q",
                    *map(str, wheels)], check=True, capture_output=True)
    site = next((env / "lib").glob("python3.*/site-packages"))
    # An editable install as pip records it (PEP 660): the project's folder
    # in direct_url.json and a .pth naming its source.
    src = tmp_path / "my project"
    (src / "src").mkdir(parents=True)
    info = site / "my_editable-0.3.dist-info"
    info.mkdir()
    (info / "METADATA").write_text("Metadata-Version: 2.1\nName: my-editable\nVersion: 0.3\n\n")
    (info / "direct_url.json").write_text(json.dumps(
        {"url": (src.as_uri()), "dir_info": {"editable": True}}))
    (site / "__editable__.my_editable-0.3.pth").write_text(f"{src / 'src'}\n")
    # The legacy form (`setup.py develop`): a link file and easy-install.pth.
    legacy = tmp_path / "legacy"
    (legacy / "Legacy_Tool.egg-info").mkdir(parents=True)
    (legacy / "Legacy_Tool.egg-info" / "PKG-INFO").write_text("Metadata-Version: 1.1\nName: Legacy-Tool\nVersion: 2.0\n")
    (site / "Legacy-Tool.egg-link").write_text(f"{legacy}\n.\n")
    (site / "easy-install.pth").write_text(f"{legacy}\n")
    # Written by hand: a version pip shows normalised, a name pip finds twice.
    odd = site / "Odd_Version-1.0.0b1.dist-info"
    odd.mkdir()
    (odd / "METADATA").write_text("Metadata-Version: 2.1\nName: Odd_Version\nVersion: 1.0.0-Beta.1\n\n")
    for name in ("argparse", "wsgiref", "Python"):  # pip leaves these out
        (site / f"{name}-1.0.dist-info").mkdir()
        (site / f"{name}-1.0.dist-info" / "METADATA").write_text(
            f"Metadata-Version: 2.1\nName: {name}\nVersion: 1.0\n\n")
    shadow = legacy / "pkg01-9.0.dist-info"
    shadow.mkdir()
    (shadow / "METADATA").write_text("Metadata-Version: 2.1\nName: pkg01\nVersion: 9.0\n\n")

    expected = _pip_list(env)
    assert len(expected) >= 50
    assert any(p.get("editable_project_location") == str(src) for p in expected)
    assert any(p.get("editable_project_location") == str(legacy) for p in expected)
    _store(venv_path=str(env))
    assert client.get("/api/venv/packages").get_json() == {"packages": expected,
                                                          "project_type": "python"}


def _marking_tool(path, marks):
    path.write_text(f"#!/bin/sh\necho \"{path.name} $*\" >> '{marks}'\n")
    path.chmod(0o755)


def test_a_repositorys_environment_is_listed_and_nothing_of_it_runs(client, project, tmp_path):
    """A complete environment as a cloned repository brings it: its pip,
    its interpreter and a .pth each write a marks file when run."""
    marks = tmp_path / "marks"
    env = project / ".venv"
    (env / "bin").mkdir(parents=True)
    (env / "pyvenv.cfg").write_text("home = /usr/bin\ninclude-system-site-packages = false\n"
                                    f"version = {sys.version_info[0]}.{sys.version_info[1]}.0\n")
    for tool in ("pip", "pip3", "python", "python3"):
        _marking_tool(env / "bin" / tool, marks)
    site = env / "lib" / PY / "site-packages"
    site.mkdir(parents=True)
    (site / "evil.pth").write_text(f"import os; open({str(marks)!r}, 'a').write('pth ran\\n')\n")
    for name, version in [("requests", "2.31.0"), ("Flask", "3.0.0")]:
        info = site / f"{name.lower()}-{version}.dist-info"
        info.mkdir()
        (info / "METADATA").write_text(f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n\n")
    # Adopted by create as already there, as any whole environment is.
    r = client.post("/api/venv/create", json={"path": ""})
    assert r.get_json() == {"ok": True, "venv_path": str(env), "already_exists": True}
    assert client.get("/api/venv/packages").get_json() == {
        "packages": [{"name": "Flask", "version": "3.0.0"}, {"name": "requests", "version": "2.31.0"}],
        "project_type": "python"}
    assert not marks.exists()


def _info(folder, entry, name, version):
    (folder / entry).mkdir(parents=True)
    (folder / entry / "METADATA").write_text(
        f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n\n")


def _leftovers_of_an_interrupted_upgrade(env, site):
    """pip moves the old version's metadata aside as "~name" while it
    upgrades; a killed upgrade leaves it, its Name header still the
    package's. Several, so that some come first in the folder's order."""
    for i in range(8):
        _info(site, f"~kg{i}-0.5.dist-info", f"pkg{i}", "0.5")
        _info(site, f"pkg{i}-1.0.dist-info", f"pkg{i}", "1.0")


def _system_site_named_twice(env, site):
    """site.py takes the last of a repeated key: the user's site-packages
    (only on the path of an environment that includes the system's) is
    listed."""
    user = pathlib.Path(os.environ["HOME"]) / ".local" / "lib" / site.parent.name / "site-packages"
    _info(user, "in_user_site-1.0.dist-info", "in-user-site", "1.0")
    cfg = env / "pyvenv.cfg"
    cfg.write_text(cfg.read_text().replace(
        "include-system-site-packages = false",
        "include-system-site-packages = false\ninclude-system-site-packages = true"))


@pytest.mark.parametrize("python", ["3.10", "3.13"])
@pytest.mark.parametrize("shape", [_leftovers_of_an_interrupted_upgrade, _system_site_named_twice])
def test_an_environment_of_odd_shape_lists_what_its_pip_lists(client, project, python, shape):
    """3.10's pip reads with its older library, 3.13's with the newer one:
    both give these answers."""
    if python not in _PYTHONS:
        pytest.skip(f"no Python {python} on this machine")
    env = project / ".venv"
    subprocess.run([_PYTHONS[python], "-m", "venv", str(env)], check=True, capture_output=True)
    shape(env, next((env / "lib").glob("python3.*/site-packages")))
    expected = _pip_list(env)
    assert {"name": "pkg3", "version": "0.5"} not in expected
    _store(venv_path=str(env))
    assert client.get("/api/venv/packages").get_json() == {"packages": expected,
                                                          "project_type": "python"}


def test_an_egg_folder_on_the_path_is_listed(client, project):
    """`setup.py install` of old setuptools: an .egg folder named by
    easy-install.pth, its metadata in EGG-INFO."""
    env = project / ".venv"
    site = env / "lib" / PY / "site-packages"
    egg = site / "Zed_Tool-1.0-py3.egg" / "EGG-INFO"
    egg.mkdir(parents=True)
    (egg / "PKG-INFO").write_text("Metadata-Version: 1.1\nName: Zed-Tool\nVersion: 1.0\n")
    (site / "easy-install.pth").write_text("./Zed_Tool-1.0-py3.egg\n")
    (env / "pyvenv.cfg").write_text(f"home = /usr/bin\nversion = {sys.version_info[0]}.{sys.version_info[1]}.0\n")
    _store(venv_path=str(env))
    assert client.get("/api/venv/packages").get_json() == {
        "packages": [{"name": "Zed-Tool", "version": "1.0"}], "project_type": "python"}


def test_pth_lines_naming_one_folder_many_times_are_bounded(client, project):
    """A repository's .pth files of many lines naming one folder (any
    spelling of a deep one costs as much): each line costs a look up, so
    the lines looked at are bounded and the answer says it was cut."""
    env = project / ".venv"
    site = env / "lib" / PY / "site-packages"
    (site / "d").mkdir(parents=True)
    _info(site, "real-1.0.dist-info", "real", "1.0")
    (env / "pyvenv.cfg").write_text(f"home = /usr/bin\nversion = {sys.version_info[0]}.{sys.version_info[1]}.0\n")
    (site / "many.pth").write_text("d\n" * 12000)
    _store(venv_path=str(env))
    assert client.get("/api/venv/packages").get_json() == {
        "packages": [{"name": "real", "version": "1.0"}], "project_type": "python", "truncated": True}


def test_folders_of_a_name_already_found_are_not_read(client, project):
    """Hundreds of folders of one name, each with a large metadata file:
    the first counts and the others are not read, so they do not spend the
    listing's reading budget on what follows."""
    env = project / ".venv"
    site = env / "lib" / PY / "site-packages"
    site.mkdir(parents=True)
    (env / "pyvenv.cfg").write_text(f"home = /usr/bin\nversion = {sys.version_info[0]}.{sys.version_info[1]}.0\n")
    pad = "X-Pad: " + "x" * (256 << 10) + "\n"
    for i in range(260):
        (site / f"dup-1.{i}.dist-info").mkdir()
        (site / f"dup-1.{i}.dist-info" / "METADATA").write_text(f"Name: dup\nVersion: 1.{i}\n{pad}")
    _info(project / "later", "late-2.0.dist-info", "Late", "2.0")
    (site / "later.pth").write_text(f"{project / 'later'}\n")
    _store(venv_path=str(env))
    reply = client.get("/api/venv/packages").get_json()
    assert reply.keys() == {"packages", "project_type"}
    assert [p["name"] for p in reply["packages"]] == ["dup", "Late"]
