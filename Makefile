# Two entry points: `make demo` and `make test`.  Both set up .venv on first use.
PYTHON_BOOT ?= $(shell command -v python3.11 || command -v python3)
VENV := .venv
PY := $(VENV)/bin/python
DEPS_STAMP := $(VENV)/.deps-installed
EDITABLE_STAMP := $(VENV)/.nuvra-editable
PYTEST_ARGS ?=
TEST_JOBS ?= 2

.PHONY: all build inplace test test-memory demo wheel bench clean

all: build

$(PY):
	$(PYTHON_BOOT) -m venv $(VENV)

$(DEPS_STAMP): requirements.txt | $(PY)
	flock $(VENV)/.pip-lock $(PY) -m pip install --upgrade-strategy only-if-needed -r requirements.txt
	touch $@

build: inplace $(EDITABLE_STAMP)

# Compile every deliverable in place (incremental, parallel); the lock keeps
# concurrent builds in one checkout from stepping on each other.
inplace: $(DEPS_STAMP)
	@mkdir -p build
	flock build/.lock $(PY) setup.py -q build_ext --inplace

# The checkout installed into .venv in editable mode, once: the venv's Python
# then imports the package from src/ in any folder, and every module that
# `inplace` recompiles later is picked up without installing again.  After
# the in-place build, so the install finds every module built; offline, from
# the packages already in .venv.
$(EDITABLE_STAMP): | inplace
	flock $(VENV)/.pip-lock $(PY) -m pip install -q --no-build-isolation --no-deps --no-index -e .
	touch $@

TEST_COMMAND = OMP_NUM_THREADS=1 $(PY) -m pytest -n $(TEST_JOBS) $(PYTEST_ARGS)

test: build
	$(TEST_COMMAND)

# The suite as `test` runs it, printing the peak memory of its whole process
# tree (summed resident sets) and of its largest single process.
test-memory: build
	$(PY) build_tools/suite_memory.py -- env $(TEST_COMMAND)

demo: build
	PYTHONPATH=src $(PY) examples/prune_digits.py

wheel: build
	$(PY) -m pip wheel --no-build-isolation --no-deps -w dist .

# Every script runs, whatever fails before it; the target fails at the end,
# naming the scripts that missed a target (exit status 3, TARGETS_MISSED of
# bench/_common.py) and those that failed.
BENCH_SCRIPTS ?= bench/[!_]*.py

bench: build
	@missed=""; failed=""; \
	for script in $(BENCH_SCRIPTS); do \
		echo "== $$script"; \
		PYTHONPATH=src $(PY) $$script; status=$$?; \
		if [ $$status -eq 3 ]; then missed="$$missed $$script"; \
		elif [ $$status -ne 0 ]; then failed="$$failed $$script"; fi; \
	done; \
	if [ -n "$$missed" ]; then echo "targets missed:$$missed"; fi; \
	if [ -n "$$failed" ]; then echo "failed:$$failed"; fi; \
	test -z "$$missed$$failed"

clean:
	rm -rf build dist src/*.egg-info
	find src -name '*.so' -delete
