"""Tools that print far more than anyone reads: a version probe, a package
listing and a build step whose fake prints hundreds of megabytes. The server
keeps only a bounded part of each stream (and drains the rest, so the tool
still ends), which the test checks through this process's own peak memory."""
import re
import shutil
import sys

import pytest

if not sys.platform.startswith("linux"):
    pytest.skip("reads /proc/self/status", allow_module_level=True)

FLOOD_BYTES = 300_000_000
# What a route may add to the peak while a tool floods it: the budgets are
# a few MiB; the flood itself is 300 MB.
PEAK_ALLOWANCE_KB = 64 * 1024

YES, HEAD, TR = shutil.which("yes"), shutil.which("head"), shutil.which("tr")


def peak_kb():
    status = open("/proc/self/status").read()
    return int(re.search(r"VmHWM:\s+(\d+) kB", status).group(1))


def reset_peak():
    with open("/proc/self/clear_refs", "w") as fh:
        fh.write("5")


def flood(line, stream=""):
    """A shell line printing `line` again and again, FLOOD_BYTES in all."""
    return f"'{YES}' '{line}' | '{HEAD}' -c {FLOOD_BYTES} {stream}"


@pytest.fixture
def only_fakes(fake_bin, monkeypatch):
    monkeypatch.setenv("PATH", str(fake_bin.dir))
    return fake_bin


def test_a_version_is_one_line_cut_to_its_limit(client, only_fakes):
    # One 2 MB line: the version is its start, cut at 256 bytes.
    only_fakes("python3", f"'{HEAD}' -c 2000000 /dev/zero | '{TR}' '\\0' v")
    assert client.get("/api/compilers").get_json() == {"compilers": [
        {"id": "python3", "name": "Python 3", "version": "v" * 256}]}


def test_a_version_probe_that_floods_costs_little(client, only_fakes):
    only_fakes("gcc", flood("gcc (Flood) 13.2.0"))
    reset_peak()
    before = peak_kb()
    r = client.get("/api/compilers")
    grew = peak_kb() - before
    assert r.get_json() == {"compilers": [{"id": "gcc", "name": "GCC C", "version": "gcc (Flood) 13.2.0"}]}
    assert grew < PEAK_ALLOWANCE_KB, f"peak grew by {grew} kB"


def test_a_listing_that_floods_is_cut_and_not_used(client, only_fakes):
    # The system case's first attempt floods; no other pip exists.
    only_fakes("python3", flood('[{"name": "a", "version": "1"},'))
    reset_peak()
    before = peak_kb()
    r = client.get("/api/venv/packages")
    grew = peak_kb() - before
    assert r.get_json() == {"packages": [], "system_packages": True,
                            "error": "no pip of the system printed a package list; the packages were not read"}
    assert grew < PEAK_ALLOWANCE_KB, f"peak grew by {grew} kB"


def test_a_build_step_that_floods_reports_the_end_of_its_errors(client, project, only_fakes):
    (project / "Cargo.toml").write_text("")
    only_fakes("cargo", flood("warning: unused", ">&2") + "\necho 'error: could not compile' >&2; exit 101")
    reset_peak()
    before = peak_kb()
    r = client.post("/api/venv/create", json={})
    grew = peak_kb() - before
    assert r.status_code == 500
    error = r.get_json()["error"]
    assert error.startswith("cargo build failed: ") and error.endswith("\nerror: could not compile")
    assert len(error) < 2100
    assert grew < PEAK_ALLOWANCE_KB, f"peak grew by {grew} kB"
