# Everything a fresh machine needs: `make demo` runs the demo, `make test` runs every test.
PYTHON ?= python3
VENV   ?= .venv
PY     := $(VENV)/bin/python
PIP    := $(PY) -m pip

.PHONY: all deps system-deps venv build test test-core test-py demo bench clean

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
	ctest --test-dir build --output-on-failure -j4

test-py: build
	$(PY) -m pytest -q -p no:cacheprovider

test: test-core test-py

demo: build
	bash examples/demo.sh

bench: build
	bash bench/run-all.sh

clean:
	rm -rf build
