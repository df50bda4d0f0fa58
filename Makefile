# The two commands: `make run` starts the application (the demo against the local stand-in
# service), `make test` installs what is missing, builds and runs every test.
.PHONY: run test build bench setup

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
