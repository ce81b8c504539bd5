"""Fixtures shared by the run route tests."""
import pytest

import utils


@pytest.fixture
def fake_entries():
    """Registers records (and output lists) that no real process backs;
    the host's state probe answers False for them."""
    added = []

    def add(proc_id, info=None, outputs=None):
        if info is not None:
            utils.running_processes[proc_id] = info
        if outputs is not None:
            utils.process_outputs[proc_id] = outputs
        added.append(proc_id)

    yield add
    for proc_id in added:
        utils.running_processes.pop(proc_id, None)
        utils.process_outputs.pop(proc_id, None)
