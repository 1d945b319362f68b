# The two commands of the README: `make demo` runs Orvalen, `make test` passes its tests.
.PHONY: test build deb run demo demo-quic demo-broker demo-cluster bench bench-e2e soak fuzz-long clean

test:
	scripts/run-tests

build:
	scripts/install-deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j $$(nproc)

# The Debian package build/orvalen_<version>_<arch>.deb; only what it holds is built.
deb:
	scripts/install-deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j $$(nproc) --target orvalen orvalen-feed orvalen_docs
	cd build && cpack

# Only the two programs; Orvalen says which setting to fill in while orvalen.toml
# names no connection.
run:
	scripts/install-deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j $$(nproc) --target orvalen orvalen-feed
	build/orvalen --config orvalen.toml

# A local orvalen-feed and Orvalen against it in this terminal (scripts/demo).
demo:
	scripts/demo ws

demo-quic:
	scripts/demo quic

demo-broker:
	scripts/demo broker

# Two RabbitMQ nodes in one cluster; Orvalen fails over between them (scripts/demo).
demo-cluster:
	scripts/demo cluster

# Benchmark figures into bench/results/; not part of `make test`.
bench:
	bench/run-benchmarks
	bench/run-end-to-end

# Feed to screen through the real binary: bench/results/end_to_end.{md,png}.
bench-e2e:
	bench/run-end-to-end

# Memory, descriptors and threads of the real binary over time, per transport:
# bench/results/soak.{md,png}. Minutes per transport: make soak SOAK_MINUTES=3.
SOAK_MINUTES ?= 10
soak:
	bench/run-soak $(SOAK_MINUTES)

# Every fuzz target for 10 million runs; figures into bench/results/fuzz.md. Not part of `make test`.
fuzz-long:
	fuzz/run-long

clean:
	rm -rf build build-asan build-fuzz
