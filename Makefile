# Thin front over CMake/ctest. `make demo` and `make test` are the two commands to know.
BUILD ?= build
SAN_BUILD ?= build-sanitize
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
RELEASE_BUILD ?= build-release
DIST ?= dist
# What `make demo` runs: the two programs and the stand-ins for the cloud and the core.
DEMO_TARGETS = orvel orvel-service_linux_amd64 devcloud linux_amd64_orvel
# The release: both programs fully static, and the stand-in core static for the release scenarios.
RELEASE_TARGETS = orvel orvel-service_linux_amd64 linux_amd64_orvel
FUZZ_SECONDS ?= 60
FUZZ_TARGETS = fuzz_json fuzz_cloud fuzz_mgmt fuzz_ports fuzz_api fuzz_config
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test sanitize tsan fuzz demo bench release dist release-test clean

all: build

deps:
	bash scripts/setup-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g" $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Release build with assertions kept (no -DNDEBUG), then every test.
test: build
	cd $(BUILD) && ctest --output-on-failure -j 1 --timeout 900

# ASan + UBSan build: the unit tests, then the API server and whole-daemon scenarios. The
# daemons those scenarios start write nothing to a terminal, so every sanitizer report goes
# to $(SAN_BUILD)/reports, and any report there fails the target.
# From RemoteTest on: the scenarios of the trust boundaries (rogue LAN answers, Redis bounds and
# TLS, names and subnets from the cloud, relay legs, a squatter on 7725, update downloads).
SAN_SCENARIOS ?= Api|Daemon|SelfExecutable|Restart\.|RemoteTest|PortmapRouterTest|RoutingNetns|RoutingSupernode|TcpRelayLegs|ForwardRegistryTest|Squatter|UpdateDevcloudTest
# The update scenario downloads a copy of the program itself; the ASan build of it is about
# 160 MB and takes minutes to serve, check and copy under ASan on a busy machine. Its update
# code runs under ASan in the unit tests.
SAN_EXCLUDE ?= UpdateDaemonTest
SAN_REPORTS = $(abspath $(SAN_BUILD))/reports
sanitize: deps
	cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVEL_SANITIZE=ON
	cmake --build $(SAN_BUILD) -j $(JOBS)
	cd $(SAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j 1 --timeout 900 -L unit
	rm -rf $(SAN_REPORTS) && mkdir -p $(SAN_REPORTS)
	cd $(SAN_BUILD) && ASAN_OPTIONS=detect_leaks=0:log_path=$(SAN_REPORTS)/asan \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$(SAN_REPORTS)/ubsan \
	  ctest --output-on-failure -j 1 --timeout 900 -L integration -R '$(SAN_SCENARIOS)' -E '$(SAN_EXCLUDE)'; rc=$$?; \
	  if [ -n "$$(ls -A $(SAN_REPORTS))" ]; then cat $(SAN_REPORTS)/*; echo "sanitizer reports above"; rc=1; fi; \
	  exit $$rc

# ThreadSanitizer build; runs the tests labelled "concurrency".
tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVEL_TSAN=ON
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	rm -rf $(TSAN_BUILD)/reports && mkdir -p $(TSAN_BUILD)/reports
	cd $(TSAN_BUILD) && TSAN_OPTIONS="log_path=$(abspath $(TSAN_BUILD))/reports/tsan" \
	  ORVEL_SANITIZER_REPORT_DIR=$(abspath $(TSAN_BUILD))/reports \
	  ctest --output-on-failure -j 1 --timeout 900 -L concurrency

# libFuzzer targets (clang, ASan+UBSan) in their own tree; each runs FUZZ_SECONDS on its corpus.
fuzz:
	bash scripts/setup-deps --fuzz
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DORVEL_FUZZ=ON -DORVEL_BUILD_TESTS=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(FUZZ_TARGETS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash fuzz/run.sh $(abspath $(FUZZ_BUILD)) $(FUZZ_TARGETS)

demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_TARGETS)
	bash scripts/demo.sh $(BUILD)

# Its own tree, so the development build is untouched: static archives only, no tests.
release: deps
	bash scripts/setup-deps --release
	cmake -S . -B $(RELEASE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g" \
	  -DORVEL_STATIC=ON -DORVEL_BUILD_TESTS=OFF -DORVEL_SKIP="devcloud;fakeuci"
	cmake --build $(RELEASE_BUILD) -j $(JOBS) --target $(RELEASE_TARGETS)

dist: release
	bash scripts/dist.sh $(RELEASE_BUILD) $(DIST)

# The release in the hosts it is for: a root file system without a C library, and the .deb
# installed and purged.
release-test: dist configure
	cmake --build $(BUILD) -j $(JOBS) --target devcloud
	bash tests/release/run.sh $(abspath $(RELEASE_BUILD)) $(abspath $(DIST)) $(abspath $(BUILD))

bench: build dist
	bash scripts/setup-deps --bench
	BUILD_DIR=$(BUILD) bash bench/relay.sh
	rm -rf $(RELEASE_BUILD)/shipped && mkdir -p $(RELEASE_BUILD)/shipped && \
	  tar -C $(RELEASE_BUILD)/shipped --strip-components=1 -xzf $(DIST)/orvel-*-linux-amd64.tar.gz
	BUILD_DIR=$(BUILD) ORVEL_BIN=$(abspath $(RELEASE_BUILD))/shipped/orvel bash bench/daemon.sh
	@echo "release programs (stripped):"; ls -l $(DIST)/*.tar.gz $(DIST)/*.deb; \
	  tar -tvzf $(DIST)/orvel-*-linux-amd64.tar.gz | awk '$$3 > 0 { printf "  %-50s %6.2f MB\n", $$6, $$3 / 1048576 }' 

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(TSAN_BUILD) $(RELEASE_BUILD) $(DIST)
