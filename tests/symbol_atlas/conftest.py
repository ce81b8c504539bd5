import importlib

import pytest


@pytest.fixture(scope="session")
def atlas():
    return importlib.import_module("routes.symbol_atlas")
