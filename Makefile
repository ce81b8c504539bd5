# make run   - set up, build and start the server (default workspace ~/quillon-workspace)
# make test  - set up, build and run every test
# QUILLON_VENV (or VENV) picks another venv; setup and the tests use the same one.
VENV ?= $(or $(QUILLON_VENV),$(CURDIR)/.venv)
export QUILLON_VENV := $(VENV)
PY := $(VENV)/bin/python

.PHONY: setup run test test-core test-py clean
setup:
	bash scripts/setup.sh

run: setup
	$(PY) host/run_server.py

test: setup
	bash scripts/test.sh

clean:
	rm -rf build build-* .venv host/routes/*.so
