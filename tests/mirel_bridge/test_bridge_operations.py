"""Friend, group and history operations, and sending a file."""
import asyncio
import base64
import os
import shutil
import stat
import tempfile

import pytest

from tests.mirel_bridge.bridge_helpers import bridge_lines

NOT_STARTED = {"error": "MIREL not started"}

# operation, arguments, the SDK call it makes, answer without a client,
# whether a failure is logged.
OPERATIONS = [
    ("list_friends", (), ("list_friends", (), {}), [], True),
    ("add_friend", ("acc",), ("add_friend", ("acc",), {"message": ""}), NOT_STARTED, False),
    ("list_friend_requests", (), ("list_friend_requests", (), {}), NOT_STARTED, False),
    ("accept_friend_request", ("r1",), ("accept_friend_request", ("r1",), {}), NOT_STARTED, False),
    ("reject_friend_request", ("r1",), ("reject_friend_request", ("r1",), {}), NOT_STARTED, False),
    ("delete_friend", ("f1",), ("delete_friend", ("f1",), {}), NOT_STARTED, False),
    ("list_groups", (), ("list_groups", (), {}), [], True),
    ("create_group", ("G",), ("create_group", ("G", ""), {}), NOT_STARTED, False),
    ("invite_group_member", ("g", "a"), ("invite_group_member", ("g", "a"), {}), NOT_STARTED, False),
    ("send_group_message", ("g", "hi"), ("send_group_message", ("g", "hi"), {}), False, True),
    ("get_chat_history", ("f1",), ("get_chat_history", ("f1",), {"limit": 50}), {"messages": []}, True),
]
IDS = [op[0] for op in OPERATIONS]


def run(svc, name, args):
    return asyncio.run(getattr(svc, name)(*args))


@pytest.fixture
def client(service, fake_sdk):
    service._core = fake_sdk.MIRELCore(server="s", db_path=":memory:")
    return service._core


@pytest.mark.parametrize("name,args,call,idle,logged", OPERATIONS, ids=IDS)
def test_without_a_client(service, log, name, args, call, idle, logged):
    assert run(service, name, args) == idle
    assert bridge_lines(log) == []


@pytest.mark.parametrize("name,args,call,idle,logged", OPERATIONS, ids=IDS)
def test_passes_the_answer_on(service, client, fake_sdk, name, args, call, idle, logged):
    kind = type(idle)
    answer = {"ok": 1} if kind is dict else [{"id": 1}]
    client.script[name] = fake_sdk.Script(result=answer)
    got = run(service, name, args)
    assert client.outbox == [call]
    if kind is bool:
        assert got is True
    else:
        assert got is answer
        client.script[name] = fake_sdk.Script(result=None, has_result=True)
        assert run(service, name, args) is None


@pytest.mark.parametrize("name,args,call,idle,logged", OPERATIONS, ids=IDS)
def test_a_failure_is_an_answer(service, client, fake_sdk, log, name, args, call, idle, logged):
    client.script[name] = fake_sdk.Script(raise_=RuntimeError("network down"))
    got = run(service, name, args)
    assert got == ({"error": "network down"} if idle == NOT_STARTED else idle)
    assert bridge_lines(log, "ERROR") == ([f"{name} failed: network down"] if logged else [])


@pytest.mark.parametrize("name,args,call,idle,logged",
                         [op for op in OPERATIONS if op[0] != "send_group_message"],
                         ids=[i for i in IDS if i != "send_group_message"])
def test_an_answer_of_the_wrong_type_is_a_failure(service, client, fake_sdk, log, name, args, call, idle, logged):
    wants_list = isinstance(idle, list)

    class Sub(dict):
        pass

    wrong = Sub() if not wants_list else {"a": 1}
    client.script[name] = fake_sdk.Script(result=wrong)
    text = f"Expected {'list' if wants_list else 'dict'}, got {type(wrong).__name__}"
    assert run(service, name, args) == ({"error": text} if idle == NOT_STARTED else idle)
    assert bridge_lines(log, "ERROR") == ([f"{name} failed: {text}"] if logged else [])


def test_send_group_message_ignores_the_answer(service, client, fake_sdk):
    client.script["send_group_message"] = fake_sdk.Script(result=False, has_result=True)
    assert run(service, "send_group_message", ("g", "x")) is True


@pytest.mark.parametrize("limit,passed", [(2.9, 2), (True, 1), (7, 7)])
def test_history_limit_conversion(service, client, limit, passed):
    run(service, "get_chat_history", ("f", limit))
    assert client.outbox == [("get_chat_history", ("f",), {"limit": passed})]


def test_nan_limit_raises_at_the_call(service):
    with pytest.raises(ValueError):
        service.get_chat_history("f", float("nan"))


class TestSendFile:
    LIMIT = 10485760

    @pytest.fixture(autouse=True)
    def setup(self, service, client, workspace_dir):
        self.svc, self.client, self.ws = service, client, workspace_dir

    def send(self, path, *rest):
        return asyncio.run(self.svc.send_file("friend_1", str(path), *rest))

    def test_boundary_inline_and_upload(self, log):
        small = self.ws / "exact.PNG"
        small.write_bytes(os.urandom(self.LIMIT))
        big = self.ws / "over.bin"
        big.write_bytes(b"\0" * (self.LIMIT + 1))
        assert self.send(small) is True
        (method, args, kwargs), = self.client.outbox
        assert (method, args) == ("send_media_message", ("friend_1", "file"))
        assert list(kwargs) == ["media_url", "file_info", "content", "media_data"]
        assert kwargs["file_info"] == {"filename": "exact.PNG", "size": self.LIMIT, "mimeType": "image/png"}
        assert kwargs["media_data"] == "data:image/png;base64," + base64.b64encode(small.read_bytes()).decode()
        assert bridge_lines(log) == [f"P2P file sent: {small} ({self.LIMIT} bytes) to friend_1"]
        log.clear()
        self.client.outbox.clear()
        assert self.send(big, "video") is True
        assert [c[0] for c in self.client.outbox] == ["upload_file", "send_media_message"]
        assert self.client.outbox[0][1] == (str(big),)
        url = "http://127.0.0.1/uploads/over.bin"
        assert self.client.outbox[1] == ("send_media_message", ("friend_1", "video"), {
            "media_url": url, "file_info": {"filename": "over.bin", "url": url}, "content": ""})
        assert bridge_lines(log) == [f"File > 10MB, using server upload: {big}"]

    @pytest.mark.parametrize("name,mime", [("a.tar.gz", "application/octet-stream"), ("empty.txt", "text/plain")])
    def test_types_and_an_empty_file(self, name, mime):
        (self.ws / name).write_bytes(b"")
        assert self.send(self.ws / name) is True
        kwargs = self.client.outbox[0][2]
        assert kwargs["file_info"] == {"filename": name, "size": 0, "mimeType": mime}
        assert kwargs["media_data"] == f"data:{mime};base64,"

    def test_failures(self, fake_sdk, log):
        missing = self.ws / "missing.txt"
        assert self.send(missing) is False
        assert bridge_lines(log, "ERROR") == [f"File not found: {missing}"]
        log.clear()
        assert self.send(self.ws) is False
        assert bridge_lines(log, "ERROR") == [f"send_file failed: [Errno 21] Is a directory: '{self.ws}'"]
        log.clear()
        (self.ws / "f.txt").write_text("x")
        self.client.script["send_media_message"] = fake_sdk.Script(raise_=RuntimeError("peer gone"))
        assert self.send(self.ws / "f.txt") is False
        assert bridge_lines(log, "ERROR") == ["send_file failed: peer gone"]
        assert self.client.outbox[-1][0] == "send_media_message"

    def test_large_file_without_upload_or_failing_upload(self, fake_sdk, log, monkeypatch):
        big = self.ws / "big.bin"
        big.write_bytes(b"\0" * (self.LIMIT + 1))
        self.client.script["upload_file"] = fake_sdk.Script(raise_=OSError("quota"))
        assert self.send(big) is False
        assert bridge_lines(log, "ERROR") == ["Large file upload failed: quota"]
        log.clear()
        monkeypatch.delattr(fake_sdk.MIRELCore, "upload_file")
        assert self.send(big) is False
        assert bridge_lines(log) == [f"File > 10MB, using server upload: {big}"]

    def test_confinement(self, home, tmp_path, log):
        outside = tmp_path / "outside.txt"
        outside.write_text("secret")
        (self.ws / "link.txt").symlink_to(outside)
        key = home / ".quillon" / "mirel" / "identity.json"
        key.parent.mkdir(parents=True, exist_ok=True)
        key.write_text("{}")
        (self.ws / "key_link").symlink_to(key)
        fifo = self.ws / "pipe"
        os.mkfifo(fifo)
        cases = [
            (self.ws / "link.txt", f"send_file refused: '{self.ws / 'link.txt'}' is outside the workspace"),
            (outside, f"send_file refused: '{outside}' is outside the workspace"),
            (self.ws / "key_link", f"send_file refused: '{self.ws / 'key_link'}' is outside the workspace"),
            (fifo, f"send_file refused: '{fifo}' is not a regular file"),
        ]
        for path, line in cases:
            log.clear()
            assert self.send(path) is False
            assert bridge_lines(log, "ERROR") == [line]
        assert self.client.outbox == []

    def test_configuration_folder_inside_the_workspace(self, home, log, workspace_dir):
        import utils

        utils.save_config({"workspace": str(home)})
        key = home / ".quillon" / "mirel" / "identity.json"
        key.parent.mkdir(parents=True, exist_ok=True)
        key.write_text("{}")
        assert self.send(key) is False
        assert bridge_lines(log, "ERROR") == [f"send_file refused: '{key}' is inside the configuration folder"]
        assert self.client.outbox == []

    def test_upload_method_checks_on_its_own(self, tmp_path, log):
        outside = tmp_path / "outside.bin"
        outside.write_text("x")
        assert asyncio.run(self.svc._upload_and_send_large_file("f", str(outside), "file")) is False
        assert bridge_lines(log, "ERROR") == [f"Large file upload refused: '{outside}' is outside the workspace"]
        assert self.client.outbox == []


    def test_upload_staging_folder(self, bridge, fake_sdk, log):
        staging = bridge._upload_staging_dir()
        assert stat.S_IMODE(os.stat(staging).st_mode) == 0o700
        folder = tempfile.mkdtemp(dir=staging)
        try:
            upload = os.path.join(folder, "report.pdf")
            with open(upload, "wb") as fh:
                fh.write(b"%PDF")
            assert self.send(upload) is True
            assert self.client.outbox[0][2]["file_info"] == {"filename": "report.pdf", "size": 4,
                                                             "mimeType": "application/pdf"}
        finally:
            shutil.rmtree(folder)


def test_send_file_without_a_client(service, log):
    assert asyncio.run(service.send_file("f", "/nonexistent")) is False
    assert bridge_lines(log) == []
