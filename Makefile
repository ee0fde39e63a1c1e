# The two entry points: `make run` and `make test` do all the set-up on a fresh machine.
.PHONY: deps build test run release clean

deps:
	scripts/install-deps

build: deps
	cmake --preset dev
	cmake --build --preset dev

test: deps
	cmake --preset ci
	cmake --build --preset ci
	ctest --preset ci
	cmake --preset tsan
	cmake --build --preset tsan
	ctest --preset tsan
	scripts/fuzz-corpora

release: deps
	cmake --preset release
	cmake --build --preset release

run: release
	scripts/run-local

clean:
	rm -rf build
