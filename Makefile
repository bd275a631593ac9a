# Everything a fresh machine needs: `make demo` runs the demo, `make test` runs every test.
PYTHON ?= python3
VENV   ?= .venv
PY     := $(VENV)/bin/python
PIP    := $(PY) -m pip

.PHONY: all deps system-deps venv build test test-core test-py test-sanitize demo bench clean

all: build

system-deps:
	bash scripts/install-deps.sh

$(VENV)/.deps: pyproject.toml
	test -x $(PY) || $(PYTHON) -m venv $(VENV)
	$(PIP) install -q --upgrade pip
	$(PIP) install -q scikit-build-core nanobind ninja cmake
	$(PIP) install -q numpy celery redis 'python-socketio[client]' websockets sqlalchemy docker \
	    pytest pytest-asyncio pytest-timeout pexpect aiohttp aiofiles pyyaml hypothesis orjson \
	    pillow opencv-python-headless mypy
	touch $@

venv: $(VENV)/.deps

deps: system-deps venv

build: deps
	$(PIP) install -q --no-build-isolation --no-deps -e . -Cbuild-dir=build

test-core: build
	ctest --test-dir build --output-on-failure --no-tests=error -j4

test-py: build
	$(PY) -m pytest -q -p no:cacheprovider

test: test-core test-py

# AddressSanitizer + UndefinedBehaviorSanitizer, in a build folder and a virtual environment of
# their own (the everyday build and .venv stay as they are): the native units, then the bridge,
# client-library and codec tests with the interpreter preloaded with the sanitizer runtimes.
SANITIZE_VENV  := .venv-sanitize
SANITIZE_BUILD := build-sanitize
SANITIZE_FLAGS := -fsanitize=address,undefined -fno-omit-frame-pointer
SANITIZE_LINK  := -fsanitize=address,undefined
SANITIZE_TESTS := tests/py/bridge tests/py/computer_vision tests/py/internal/utils/io \
                  tests/py/internal/utils/test_http.py tests/py/internal/utils/test_http_download.py
SANITIZE_ENV   := ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ORVEX_SANITIZED=1

test-sanitize: system-deps
	$(MAKE) VENV=$(SANITIZE_VENV) venv
	$(SANITIZE_VENV)/bin/python -m pip install -q --no-build-isolation --no-deps -e . -Cbuild-dir=$(SANITIZE_BUILD) \
	    -Ccmake.define.CMAKE_CXX_FLAGS="$(SANITIZE_FLAGS)" -Ccmake.define.CMAKE_C_FLAGS="$(SANITIZE_FLAGS)" \
	    -Ccmake.define.CMAKE_SHARED_LINKER_FLAGS="$(SANITIZE_LINK)" \
	    -Ccmake.define.CMAKE_MODULE_LINKER_FLAGS="$(SANITIZE_LINK)" \
	    -Ccmake.define.CMAKE_EXE_LINKER_FLAGS="$(SANITIZE_LINK)"
	$(SANITIZE_ENV) ctest --test-dir $(SANITIZE_BUILD) --output-on-failure --no-tests=error -j4
	$(SANITIZE_ENV) ORVEX_BUILD_DIR=$(SANITIZE_BUILD) \
	    LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	    $(SANITIZE_VENV)/bin/python -m pytest -q -p no:cacheprovider $(SANITIZE_TESTS)

demo: build
	bash examples/demo.sh

bench: build
	bash bench/run-all.sh

clean:
	rm -rf build $(SANITIZE_BUILD)
