"""Every route's request body has a limit: the application's
MAX_CONTENT_LENGTH (the host stand-in's REQUEST_BODY_LIMIT), or the one a
route states for itself. A body past it is answered 413 with a JSON error
before any handler reads it, also when it is sent in chunks."""
import io

import flask
import pytest

import routes.git
import routes.mirel
import routes.run
import utils

LIMIT = utils.REQUEST_BODY_LIMIT


def too_large(limit):
    return {"error": f"Request body too large: the limit is {limit} bytes"}


def body_of(size):
    """A JSON object of exactly `size` bytes."""
    head, tail = b'{"message": "', b'"}'
    return head + b"m" * (size - len(head) - len(tail)) + tail


@pytest.mark.parametrize("method, url", [
    ("POST", "/api/git/commit"),
    ("POST", "/api/config"),
    ("POST", "/api/run/stop"),
    ("POST", "/api/notebook/kernel/execute"),
    ("POST", "/api/mirel/start"),
    ("GET", "/api/git/status"),
])
def test_a_body_past_the_limit_is_refused_before_the_handler(client, workspace, method, url):
    before = utils.load_config()
    r = client.open(url, method=method, data=body_of(LIMIT + 1), content_type="application/json")
    assert (r.status_code, r.get_json()) == (413, too_large(LIMIT))
    assert utils.load_config() == before


def test_a_body_at_the_limit_reaches_the_handler(client, workspace):
    r = client.post("/api/run/stop", data=body_of(LIMIT), content_type="application/json")
    assert (r.status_code, r.get_json()) == (200, {"ok": False})


def test_a_chunked_body_is_held_to_the_limit(client, workspace):
    # No Content-Length: the length is known only once the body is read.
    def chunked(size):
        return client.post("/api/run/stop", input_stream=io.BytesIO(body_of(size)),
                           content_type="application/json",
                           environ_overrides={"wsgi.input_terminated": True})
    r = chunked(LIMIT + 1)
    assert (r.status_code, r.get_json()) == (413, too_large(LIMIT))
    r = chunked(LIMIT)
    assert (r.status_code, r.get_json()) == (200, {"ok": False})


def test_the_file_upload_states_its_own_limit(client, workspace):
    assert routes.mirel._REQUEST_BODY_LIMITS == {"send_file": 100 << 20}
    upload = {"file": (io.BytesIO(b"x" * (LIMIT + 1)), "big.bin")}
    r = client.post("/api/mirel/chat/f1/file", data=upload, content_type="multipart/form-data")
    assert r.status_code != 413, r.get_json()


@pytest.mark.parametrize("host_limit, limit", [(None, 4 << 20), (1000, 1000)])
def test_a_host_of_someone_elses_gets_the_same_check(workspace, host_limit, limit):
    # Our blueprints on an application that sets no limit, or its own.
    app = flask.Flask("someone-elses-host")
    if host_limit:
        app.config["MAX_CONTENT_LENGTH"] = host_limit
    app.register_blueprint(routes.run.bp)
    app.register_blueprint(routes.git.bp)
    bare = app.test_client()
    for url in ("/api/run/stop", "/api/git/commit"):
        r = bare.post(url, data=body_of(limit + 1), content_type="application/json")
        assert (r.status_code, r.get_json()) == (413, too_large(limit))
    r = bare.post("/api/run/stop", data=body_of(limit), content_type="application/json")
    assert (r.status_code, r.get_json()) == (200, {"ok": False})


@pytest.mark.parametrize("length", [str(LIMIT + 1), str(1 << 64), "9" * 30])
def test_a_declared_length_of_any_size_is_refused_with_413(client, workspace, length):
    # The header is the client's text: a number past 64 bits is still just too large.
    r = client.post("/api/run/stop", data=b"{}", content_type="application/json",
                    environ_overrides={"CONTENT_LENGTH": length})
    assert (r.status_code, r.get_json()) == (413, too_large(LIMIT))
