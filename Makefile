# make run   - set up, build and start the server (default workspace ~/quillon-workspace)
# make test  - set up, build and run every test: the core and route tests, the
#              same under AddressSanitizer/UBSan, a short fuzzing run and the
#              package (compiled wheel and development install)
# QUILLON_VENV (or VENV) picks another venv; setup and the tests use the same one.
VENV ?= $(or $(QUILLON_VENV),$(CURDIR)/.venv)
export QUILLON_VENV := $(VENV)

.PHONY: setup run test test-quick test-lint test-sanitize test-fuzz test-package test-old-git clean
setup:
	bash scripts/setup.sh

# Builds only what the server runs (no test suite: those build with make test).
# The venv's path reaches the shell through the environment, quoted: a
# checkout path may hold blanks, quotes, backticks and dollar signs.
run:
	bash scripts/setup.sh --server
	"$$QUILLON_VENV/bin/python" host/run_server.py

# Every stage below, side by side once the normal build is there (see
# scripts/test-all.sh); a check that must come first is a prerequisite here.
test: setup
	bash scripts/test-all.sh

# Test builds treat compiler warnings in our own code as errors.
test test-quick test-lint test-sanitize test-old-git: export QUILLON_WERROR := ON

# The core tests and the route tests on the normal build. One module's:
# make test-quick TESTS=tests/git CORE=git,github (TESTS: pytest's
# selection; CORE: the core folders whose GoogleTest tests run).
test-quick: setup
	bash scripts/test.sh $(if $(CORE),--core $(CORE)) $(TESTS)

# clang-format, clang-tidy and the whitespace check (scripts/lint.sh).
test-lint: setup
	bash scripts/lint.sh

test-sanitize: setup
	bash scripts/sanitize.sh

test-fuzz: setup
	bash scripts/fuzz.sh

# The compiled wheel in a fresh venv, and the development install.
test-package: setup
	bash scripts/package.sh

# The git route tests on Debian 11's git 2.30 (fetched into build/old-git).
test-old-git: setup
	bash scripts/old-git.sh

# Everything the builds, the package commands and setup made.
clean:
	rm -rf build build-* .venv host/routes/*.so host/*.so host/routes/*.partial host/*.partial dist host/build host/dist host/quillon.egg-info
