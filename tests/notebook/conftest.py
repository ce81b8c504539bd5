"""Fixtures of the notebook kernel tests: a short stop grace, the real
interpreter first on PATH, and kernels that are stopped after each test."""
import os

import pytest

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
