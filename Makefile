# The two commands: `make run` starts the application (the demo against the local stand-in
# service), `make test` installs what is missing, builds and runs every test.
# `make install` builds and installs the program with its desktop entry and icons under PREFIX,
# inside DESTDIR when one is given (a packager's staging folder).
.PHONY: run test build bench setup install

PREFIX ?= /usr/local

setup:
	scripts/setup

build: setup
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build build -j $$(nproc)

run: build
	scripts/run

test: setup
	scripts/test

bench: setup
	scripts/bench

install: build
	DESTDIR="$(DESTDIR)" cmake --install build --prefix "$(PREFIX)"
