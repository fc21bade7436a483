# Entry points: `make test` sets up a fresh machine, builds and runs every
# test; `make example` sets up, installs the module and runs the example.
PYTHON ?= python3
JOBS ?= $(shell nproc)
BUILD ?= build

.PHONY: setup install install-module cpp-test asan-test py-test test example bench bench-compare clean

setup:
	./scripts/setup.sh

# Builds the extension module together with the C++ tests in one tree,
# installs the module, then runs the C++ tests of that tree.
install: setup
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PYTHON) -m pip install --no-build-isolation -q \
	  -Cbuild-dir=$(BUILD)/release \
	  -Ccmake.define.DORVIK_BUILD_TESTS=ON .

cpp-test: install
	ctest --test-dir $(BUILD)/release --output-on-failure -j $(JOBS)

# The sanitizer tree builds the C++ tests and the module; the Python tests
# then run a second time against that module. Line tables (-g1) are enough
# for the reports' stack traces and compile much faster than full debug info.
asan-test: setup
	cmake -S . -B $(BUILD)/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DPython_EXECUTABLE=$$(command -v $(PYTHON)) \
	  -DDORVIK_SANITIZE=ON -DDORVIK_BUILD_MODULE=ON -DDORVIK_BUILD_TESTS=ON
	cmake --build $(BUILD)/asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(BUILD)/asan --output-on-failure -j $(JOBS)
	PYTHON=$(PYTHON) ./scripts/sanitized-pytest.sh $(BUILD)/asan

py-test: install
	$(PYTHON) -m pytest -q tests; rc=$$?; if [ $$rc -eq 5 ]; then rc=0; fi; exit $$rc

test: cpp-test py-test asan-test

# The module alone (no C++ tests), for the example.
install-module: setup
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PYTHON) -m pip install --no-build-isolation -q \
	  -Cbuild-dir=$(BUILD)/module .

example: install-module
	$(PYTHON) examples/example.py

bench: setup
	cmake -S . -B $(BUILD)/bench -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DDORVIK_BUILD_BENCHMARKS=ON -DDORVIK_BUILD_TESTS=OFF -DDORVIK_BUILD_MODULE=OFF
	cmake --build $(BUILD)/bench -j $(JOBS)

# dorvik against polars and DuckDB (installed here for this comparison only).
# Pass options through BENCH_ARGS, e.g. BENCH_ARGS="--rows-scale 0.1 --reps 3".
BENCH_ARGS ?=
bench-compare: install-module
	$(PYTHON) -m pip install -q polars duckdb
	$(PYTHON) bench/compare.py $(BENCH_ARGS)

clean:
	rm -rf $(BUILD)
