import json
import os
import shutil
import subprocess
import sys

import pytest

import utils

SCRIPT = os.path.join(utils.SERVER_DIR, "scripts", "git-credential-quillon.py")
TOKEN = "ghp_test_token_123"


def run_helper(home, *args, stdin=""):
    env = dict(os.environ, HOME=str(home))
    return subprocess.run([sys.executable, SCRIPT, *args], input=stdin, env=env,
                          capture_output=True, text=True, timeout=30)


def write_config(home, content):
    (home / ".quillon").mkdir(exist_ok=True)
    (home / ".quillon" / "config.json").write_text(content)


@pytest.mark.parametrize("config, request_text, expected", [
    ({"github_token": TOKEN}, "protocol=https\nhost=github.com\n\n",
     f"username=x-access-token\npassword={TOKEN}\n"),
    ({"github_token": TOKEN}, "protocol=https\nhost=github.com\npath=me/repo.git\n",  # EOF, no blank line
     f"username=x-access-token\npassword={TOKEN}\n"),
    # github.com as git names it for any URL the start-up sweep strips a
    # token from: any letter case, https's port written or not.
    ({"github_token": TOKEN}, "protocol=https\nhost=GitHub.com\n\n",
     f"username=x-access-token\npassword={TOKEN}\n"),
    ({"github_token": TOKEN}, "protocol=https\nhost=github.com:443\n\n",
     f"username=x-access-token\npassword={TOKEN}\n"),
    ({"github_token": TOKEN}, "protocol=https\nhost=GITHUB.COM:0443\n\n",
     f"username=x-access-token\npassword={TOKEN}\n"),
    ({"github_token": TOKEN}, "protocol=https\nhost=github.com:8443\n\n", ""),
    ({"github_token": TOKEN}, "protocol=https\nhost=github.com:\n\n", ""),
    ({"github_token": TOKEN}, "protocol=https\nhost=github.com:４４３\n\n", ""),
    ({"github_token": TOKEN}, "protocol=https\nhost=gitlab.com\n\n", ""),
    ({"github_token": TOKEN}, "protocol=https\nhost=github.com.evil.example\n\n", ""),
    ({"github_token": TOKEN}, "protocol=http\nhost=github.com\n\n", ""),
    ({"github_token": ""}, "protocol=https\nhost=github.com\n\n", ""),
    ({}, "protocol=https\nhost=github.com\n\n", ""),
    ({"github_token": "a\nb"}, "protocol=https\nhost=github.com\n\n", ""),
    ({"github_token": "a\rb"}, "protocol=https\nhost=github.com\n\n", ""),
    ({"github_token": "ghp_a\u0000b"}, "protocol=https\nhost=github.com\n\n", ""),
    ({"github_token": "ghp_ab\u0000"}, "protocol=https\nhost=github.com\n\n", ""),
])
def test_get(tmp_path, config, request_text, expected):
    write_config(tmp_path, json.dumps(config))
    res = run_helper(tmp_path, "get", stdin=request_text)
    assert (res.returncode, res.stdout) == (0, expected)


@pytest.mark.parametrize("args, config", [
    (("store",), json.dumps({"github_token": TOKEN})),
    (("erase",), json.dumps({"github_token": TOKEN})),
    ((), json.dumps({"github_token": TOKEN})),
    (("get",), "{corrupt"),
    (("get",), None),  # no config file at all
])
def test_never_answers_or_fails_otherwise(tmp_path, args, config):
    if config is not None:
        write_config(tmp_path, config)
    res = run_helper(tmp_path, *args, stdin="protocol=https\nhost=github.com\nusername=u\npassword=p\n\n")
    assert (res.returncode, res.stdout, res.stderr) == (0, "", "")
    if config is not None:
        assert (tmp_path / ".quillon" / "config.json").read_text() == config


@pytest.mark.skipif(shutil.which("git") is None, reason="git not installed")
def test_git_gets_token_through_helper(tmp_path):
    write_config(tmp_path, json.dumps({"github_token": TOKEN}))
    env = dict(os.environ, HOME=str(tmp_path), GIT_TERMINAL_PROMPT="0",
               GIT_CONFIG_GLOBAL=str(tmp_path / "gitconfig"), GIT_CONFIG_NOSYSTEM="1")
    helper = f"!{sys.executable} {SCRIPT}"
    res = subprocess.run(["git", "-c", f"credential.helper={helper}", "credential", "fill"],
                         input="protocol=https\nhost=github.com\n\n", env=env,
                         capture_output=True, text=True, timeout=30)
    assert res.returncode == 0, res.stderr
    assert f"password={TOKEN}" in res.stdout.splitlines()
    assert "username=x-access-token" in res.stdout.splitlines()
