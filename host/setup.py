"""The package's setup script: loading the build module (wheelsmith, which
the project's CMake build writes beside this file) runs the build. Its notes
are in bindings/wheelsmith/README.md of the repository.

    pip install --no-build-isolation --no-deps -e ./host     # development install
    QUILLON_CYTHON_BUILD=1 python -m pip wheel --no-build-isolation --no-deps -w dist ./host

(from the repository root, in the project venv; `./host` is a folder, where a
bare `host` would be looked up as a package name.)
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import wheelsmith  # noqa: E402,F401  (its module body calls setup())
