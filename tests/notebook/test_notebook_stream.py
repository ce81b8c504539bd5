"""The cell stream over real HTTP: each line reaches the client as it is
printed, not when the cell ends."""
import http.client
import json
import threading
import time

import pytest
from werkzeug.serving import make_server


@pytest.fixture
def served(app):
    server = make_server("127.0.0.1", 0, app, threaded=True)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server.server_port
    server.shutdown()
    thread.join(10)


def test_lines_arrive_while_the_cell_runs(kernels, served):
    k = kernels.start()
    conn = http.client.HTTPConnection("127.0.0.1", served, timeout=30)
    code = "import time\nprint('first')\ntime.sleep(1.0)\nprint('second')"
    sent = time.monotonic()
    conn.request("POST", "/api/notebook/kernel/execute", body=json.dumps({"kernel_id": k, "code": code}),
                 headers={"Content-Type": "application/json"})
    resp = conn.getresponse()
    assert resp.status == 200
    assert resp.getheader("Content-Type").startswith("text/event-stream")
    assert resp.getheader("Cache-Control") == "no-cache" and resp.getheader("X-Accel-Buffering") == "no"
    arrivals = []
    pending = b""
    while True:
        data = resp.read1(65536)
        if not data:
            break
        pending += data
        *frames, pending = pending.split(b"\n\n")
        for frame in frames:
            obj = json.loads(frame[len(b"data: "):])
            arrivals.append((obj, time.monotonic() - sent))
        if arrivals and arrivals[-1][0] == {"type": "done"}:
            break
    conn.close()
    texts = [(obj.get("text"), t) for obj, t in arrivals if obj["type"] == "stdout"]
    assert [x for x, _ in texts] == ["first\n", "second\n"]
    assert texts[0][1] < 0.5, "the first line waited for the end of the cell"
    assert texts[1][1] >= 1.0
