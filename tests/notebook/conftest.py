"""Fixtures of the notebook kernel tests: a short stop grace, the real
interpreter first on PATH, and kernels that are stopped after each test."""
import os
import threading

import pytest
from werkzeug.serving import make_server

from tests.notebook.notebook_support import REAL_PYTHON, Kernels

# Kernels run the first python3 on PATH: put the real binary's folder first.
os.environ["PATH"] = os.path.dirname(REAL_PYTHON) + os.pathsep + os.environ.get("PATH", "")


@pytest.fixture
def nb(monkeypatch):
    import routes.notebook as module

    monkeypatch.setattr(module, "_STOP_GRACE", 2)
    return module


@pytest.fixture
def kernels(nb, client, workspace):
    k = Kernels(client)
    yield k
    k.stop_all()


@pytest.fixture
def served(app):
    """The app on a real threaded server on 127.0.0.1: its port. Streamed
    replies and clients that leave need a socket, not the test client."""
    server = make_server("127.0.0.1", 0, app, threaded=True)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server.server_port
    server.shutdown()
    thread.join(10)
