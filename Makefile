# Entry points: `make demo` runs the example, `make test` runs every test.
PYTHON ?= python3
JOBS ?= $(shell nproc)
PYPY_VENV := build/pypy-venv
FUZZ_SECONDS ?= 60
# Extra CMake settings for every build below (e.g. -DTARVOLK_WERROR=ON).
CMAKE_ARGS ?=
BENCH_VENV := build/bench-venv
# The module's wheel, built once per run: installed into $(PYTHON) for the demo and the Python
# tests, and into a fresh environment by tests/python/test_stub.py (TARVOLK_WHEEL).
WHEEL_DIR := build/wheel
INSTALL_WHEEL = $(PYTHON) -m pip install -q --force-reinstall --no-deps $(WHEEL_DIR)/tarvolk-*.whl

.PHONY: deps wheel demo test build cpp-test gc-stress-test sanitize-test python-test pypy-test fuzz-build fuzz bench clean

deps:
	@scripts/deps.sh

build: deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVOLK_PYTHON=$$(command -v $(PYTHON)) $(CMAKE_ARGS)
	cmake --build build/release -j $(JOBS)

wheel: deps
	rm -rf $(WHEEL_DIR)
	$(PYTHON) -m pip wheel -q --no-deps -w $(WHEEL_DIR) .

demo: wheel
	$(INSTALL_WHEEL)
	$(PYTHON) examples/demo.py

cpp-test: build
	cd build/release && ctest --output-on-failure --timeout 900 -j $(JOBS)

gc-stress-test: deps
	cmake -S . -B build/gc-stress -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARVOLK_GC_STRESS=ON -DTARVOLK_BUILD_PYTHON=OFF $(CMAKE_ARGS)
	cmake --build build/gc-stress -j $(JOBS)
	cd build/gc-stress && ctest --output-on-failure --timeout 900 -j $(JOBS)

sanitize-test: deps
	cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARVOLK_SANITIZE=ON -DTARVOLK_BUILD_PYTHON=OFF $(CMAKE_ARGS)
	cmake --build build/sanitize -j $(JOBS)
	cd build/sanitize && ctest --output-on-failure --timeout 900 -j $(JOBS)

python-test: wheel
	$(INSTALL_WHEEL)
	cd tests/python && TARVOLK_WHEEL=$$(ls $(CURDIR)/$(WHEEL_DIR)/tarvolk-*.whl) $(PYTHON) -m pytest -q

pypy-test: deps
	cmake -S . -B build/pypy -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVOLK_BUILD_TESTS=OFF -DTARVOLK_PYTHON=$$(command -v pypy3) $(CMAKE_ARGS)
	cmake --build build/pypy -j $(JOBS) --target tarvolk_py
	cd tests/python && PYTHONPATH=$(CURDIR)/build/pypy $(CURDIR)/$(PYPY_VENV)/bin/python -m pytest -q

# The libFuzzer targets (clang, both sanitizers) and a run of each: tests/fuzz/run.sh.
fuzz-build: deps
	cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DTARVOLK_FUZZ=ON -DTARVOLK_BUILD_TESTS=OFF -DTARVOLK_BUILD_PYTHON=OFF $(CMAKE_ARGS)
	cmake --build build/fuzz -j $(JOBS)

fuzz: fuzz-build
	tests/fuzz/run.sh $(FUZZ_SECONDS)

test: cpp-test gc-stress-test sanitize-test python-test pypy-test fuzz

# The module as the wheel builds it (Release, no test assertions) and the C++ benchmarks; the
# peers go into an environment of their own; the module is used from the build, never installed.
bench: deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVOLK_BUILD_BENCH=ON -DTARVOLK_BUILD_TESTS=OFF -DTARVOLK_PYTHON=$$(command -v $(PYTHON)) $(CMAKE_ARGS)
	cmake --build build/bench -j $(JOBS)
	[ -x $(BENCH_VENV)/bin/python ] || $(PYTHON) -m venv $(BENCH_VENV)
	$(BENCH_VENV)/bin/python -c "import lupa.lua54, immutables, pyrsistent" 2>/dev/null || $(BENCH_VENV)/bin/python -m pip install -q lupa immutables pyrsistent
	PYTHONPATH=$(CURDIR)/build/bench $(BENCH_VENV)/bin/python bench/run.py
	PYTHONPATH=$(CURDIR)/build/bench $(BENCH_VENV)/bin/python bench/memory.py

clean:
	rm -rf build
