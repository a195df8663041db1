# make demo / make test on a fresh machine: both create .venv, install the package
# with its extras (building the C++ module) and then run.
PYTHON ?= python3
VENV ?= .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip

.PHONY: setup build test demo bench clean texts

setup: $(VENV)/.ready

$(VENV)/.ready: pyproject.toml
	@# The rendezvous of the distributed helpers pings the master: get ping where it is missing.
	@command -v ping >/dev/null 2>&1 || apt-get install -y -q iputils-ping >/dev/null 2>&1 \
	  || (apt-get update -q >/dev/null 2>&1 && apt-get install -y -q iputils-ping >/dev/null 2>&1) \
	  || echo "note: ping is not installed; the tests that need it are skipped"
	$(PYTHON) -m venv $(VENV)
	$(PIP) install -q "scikit-build-core>=0.10" "pybind11>=2.12" "cmake>=3.18" ninja
	$(PIP) install -q --no-build-isolation -e ".[dist,lgb,test]"
	touch $@

# Rebuilds the C++ module incrementally (the build directory is kept under build/).
build: setup
	$(PIP) install -q --no-build-isolation --no-deps -e .

test: build
	$(PY) -m pytest

demo: build
	$(PY) bench/demo.py

bench: build
	for b in bench/bench_*.py; do $(PY) $$b || exit 1; done

clean:
	rm -rf build $(VENV)

# The script writers store the sources of kestrova/util/test.py and npy.py: regenerate after changing them.
texts:
	$(PY) tools/gen_stored_texts.py
