# make demo / make test on a fresh machine: both create .venv and install the package
# (building the C++ module) and then run. The demo needs only the package's own
# dependencies; the test environment adds every extra (torch for the distributed
# helpers, lightgbm, the test tools) on top of the same .venv, once.
PYTHON ?= python3
VENV ?= .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip
# Editable builds keep their CMake tree here, so `make build` recompiles only what changed;
# `pip install .` and `pip wheel .` build in a temporary directory and leave the tree clean.
BUILD_DIR ?= build/{wheel_tag}
EDITABLE := --no-build-isolation -e . -C build-dir=$(BUILD_DIR)

.PHONY: setup setup-test build test demo bench clean texts stub reference sanitize sanitize-build tsan tsan-run test-levels cross-check

setup: $(VENV)/.ready

BUILD_TOOLS := "scikit-build-core>=0.10" "pybind11>=2.12" "cmake>=3.18" ninja

$(VENV)/.ready: pyproject.toml
	$(PYTHON) -m venv $(VENV)
	$(PIP) install -q $(BUILD_TOOLS)
	$(PIP) install -q $(EDITABLE)
	touch $@

setup-test: $(VENV)/.ready-test

$(VENV)/.ready-test: $(VENV)/.ready
	@# The rendezvous of the distributed helpers pings the master: get ping where it is missing.
	@command -v ping >/dev/null 2>&1 || apt-get install -y -q iputils-ping >/dev/null 2>&1 \
	  || (apt-get update -q >/dev/null 2>&1 && apt-get install -y -q iputils-ping >/dev/null 2>&1) \
	  || echo "note: ping is not installed; the tests that need it are skipped"
	$(PIP) install -q --no-build-isolation -e ".[dist,lgb,test]" -C build-dir=$(BUILD_DIR)
	touch $@

# Rebuilds the C++ module incrementally (the build directory is kept under build/).
build: setup
	$(PIP) install -q --no-deps $(EDITABLE)

# TEST_DEPS, LEVEL_DEPS: what a target first brings up to date. .ci/run, on a fresh clone,
# gives both the test environment alone (made once, it has built the module), so that the
# targets it runs side by side install nothing more.
TEST_DEPS ?= setup-test build
LEVEL_DEPS ?= build
# TEST_SHARDS > 1: the suite as that many processes side by side (tools/shards), each
# output shown whole once all have ended.
TEST_SHARDS ?= 1
test: $(TEST_DEPS)
ifeq ($(TEST_SHARDS),1)
	$(PY) -m pytest
else
	tools/shards $(TEST_SHARDS) $(PY) -m pytest
endif

# The rolling and numeric property tests once more with AVX-512, then AVX2 turned off
# (KESTROVA_DISABLE_CPU_FEATURES): every level must give the same results, and on a
# machine with AVX-512 the narrower builds run nowhere else. A level the processor does
# not have (its flag missing from /proc/cpuinfo) is skipped: turning it off changes
# nothing, and the suite's own run covers it.
# `make test-level-AVX2` runs one level alone.
LEVEL_TESTS = $(wildcard tests/test_rolling*.py tests/test_group_stats_props.py tests/test_prop_*.py)
LEVELS = AVX512F AVX2
LEVEL_TARGETS = $(addprefix test-level-,$(LEVELS))
.PHONY: $(LEVEL_TARGETS)
test-levels: $(LEVEL_TARGETS)
# LEVEL_SHARDS > 1: each level's run as that many processes side by side (tools/shards).
LEVEL_SHARDS ?= 1
ifeq ($(LEVEL_SHARDS),1)
LEVEL_RUN = $(PY) -m pytest -q -p no:cacheprovider $(LEVEL_TESTS)
else
LEVEL_RUN = tools/shards $(LEVEL_SHARDS) $(PY) -m pytest -q -p no:cacheprovider $(LEVEL_TESTS)
endif
$(LEVEL_TARGETS): test-level-%: $(LEVEL_DEPS)
	@if [ -r /proc/cpuinfo ] && ! grep -qiw "$*" /proc/cpuinfo; then \
	  echo "test-level-$*: skipped, this processor has no $* (the suite's own run covers it)"; \
	else \
	  echo "KESTROVA_DISABLE_CPU_FEATURES=$* $(LEVEL_RUN)"; \
	  KESTROVA_DISABLE_CPU_FEATURES=$* $(LEVEL_RUN); \
	fi

# Every source compiles for aarch64 (syntax only, with Debian's cross compiler, installed
# when missing): the x86-only code stays behind its guards.
CROSS_CXX ?= aarch64-linux-gnu-g++
# After the test environment: both may install system packages, and apt takes one at a time.
cross-check: setup-test
	@command -v $(CROSS_CXX) >/dev/null 2>&1 || apt-get install -y -q g++-aarch64-linux-gnu >/dev/null 2>&1 \
	  || (apt-get update -q >/dev/null 2>&1 && apt-get install -y -q g++-aarch64-linux-gnu >/dev/null 2>&1) || true
	@if command -v $(CROSS_CXX) >/dev/null 2>&1; then \
	  find cpp/src -name '*.cpp' | xargs -P 8 -I{} $(CROSS_CXX) -std=c++17 -fsyntax-only -Wall -Wextra -fvisibility=hidden \
	    -Icpp/include -isystem "$$($(PY) -c 'import sysconfig; print(sysconfig.get_paths()["include"])')" \
	    -isystem "$$($(PY) -c 'import pybind11; print(pybind11.get_include())')" {}; \
	else echo "note: $(CROSS_CXX) is not installed; the aarch64 check is skipped"; fi

demo: build
	$(PY) bench/demo.py

bench: build
	for b in bench/bench_*.py; do $(PY) $$b || exit 1; done

clean:
	rm -rf build $(VENV) $(SAN_VENV) .venv-tsan

# make sanitize: the C++ module built with AddressSanitizer and UndefinedBehaviorSanitizer
# in build/san and installed into a second environment, $(SAN_VENV), that has the build
# tools and the sanitized kestrova of its own and borrows every other library from $(VENV)
# (a path file); then the suite runs against it, as SAN_SHARDS processes side by side
# (tools/shards). The normal build and $(VENV) are left as they are. With its own tools,
# the sanitized build needs nothing of $(VENV) and runs beside its making (CI starts both
# at once: the sanitized build is the longer).
# `make tsan` builds for ThreadSanitizer the same way (.venv-tsan) and runs
# tools/tsan_probe.py; the suite itself cannot run under it (polars crashes there).
SAN_VENV ?= .venv-san
SAN_PY := $(SAN_VENV)/bin/python
comma := ,
SANITIZERS ?= address,undefined
SAN_BUILD_DIR ?= build/san-$(subst $(comma),-,$(SANITIZERS))
# The tests of code that never reaches the C++ module (the distributed helpers, the
# environment report, the stored texts, the process runner, the type checker's reading
# of the sources) are left out: under the sanitizers they only cost CI time.
SAN_PYTEST_ARGS ?= --ignore=tests/test_dist.py --ignore=tests/test_env.py --ignore=tests/test_texts.py \
	--ignore=tests/test_typing.py -k "not run_func_lk"
CXX ?= g++
# The interpreter is not instrumented: the sanitizer's runtime is preloaded into it
# (and so into every process the tests start), together with the C++ runtime, whose
# exception functions the sanitizer must find when it starts. Leak checks are off:
# the interpreter keeps its objects on purpose at exit.
SAN_RUNTIME = $(shell $(CXX) -print-file-name=$(if $(findstring thread,$(SANITIZERS)),libtsan.so,libasan.so)) \
	$(shell $(CXX) -print-file-name=libstdc++.so.6)
SAN_ENV = LD_PRELOAD="$(SAN_RUNTIME)" \
	ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:abort_on_error=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

$(SAN_VENV)/.ready: pyproject.toml
	$(PYTHON) -m venv $(SAN_VENV)
	$(SAN_PY) -m pip install -q $(BUILD_TOOLS)
	@# Both environments come from one interpreter, so $(VENV)'s libraries lie where $(SAN_VENV)'s do.
	$(SAN_PY) -c "import os, sys, sysconfig; \
	  print(os.path.join(os.path.abspath(sys.argv[1]), os.path.relpath(sysconfig.get_path('purelib'), sys.prefix)))" \
	  $(VENV) > "$$($(SAN_PY) -c "import sysconfig; print(sysconfig.get_path('purelib'))")/_kestrova_shared_venv.pth"
	touch $@

sanitize-build: $(SAN_VENV)/.ready
	$(SAN_PY) -m pip install -q --no-build-isolation --no-deps -e . -C build-dir=$(SAN_BUILD_DIR)/{wheel_tag} \
	  -C cmake.define.KESTROVA_SANITIZE="$(SANITIZERS)" -C cmake.define.CMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF

SAN_SHARDS ?= 4
sanitize: sanitize-build setup-test
	tools/shards $(SAN_SHARDS) env $(SAN_ENV) $(SAN_PY) -m pytest $(SAN_PYTEST_ARGS)

tsan:
	$(MAKE) sanitize-build SANITIZERS=thread SAN_VENV=.venv-tsan
	for mode in single threads resize; do \
	  $(MAKE) --no-print-directory tsan-run SANITIZERS=thread SAN_VENV=.venv-tsan TSAN_MODE=$$mode || exit 1; done

# A ThreadSanitizer report makes the probe exit with status 66.
tsan-run:
	$(SAN_ENV) TSAN_OPTIONS=report_signal_unsafe=0 $(SAN_PY) tools/tsan_probe.py $(TSAN_MODE)

# The script writers store the sources of kestrova/util/test.py and npy.py: regenerate after changing them.
texts:
	$(PY) tools/gen_stored_texts.py

# The typing stub of the compiled module is read off the built bindings: regenerate after changing one.
stub: build
	$(PY) tools/gen_kernel_stub.py

# The reference page is read off the operator families and the kernels' list of statistics:
# regenerate after changing an operator, its docstring or a statistic.
reference: build
	$(PY) tools/gen_reference.py
