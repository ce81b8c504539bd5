"""Helpers of the environment route tests."""
import utils


def stored():
    """The host configuration as it is on disk now."""
    return utils.load_config()
