# make run   - set up, build and start the server (default workspace ~/quillon-workspace)
# make test  - set up, build and run every test
VENV ?= $(CURDIR)/.venv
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
