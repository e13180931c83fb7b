# Thin wrapper around CMake; see README.md.
JOBS ?= $(shell nproc)
# ctest slots per core: a test that keeps a core busy takes that many, an
# end-to-end test, which mostly waits, one (cmake/QuzTests.cmake).
TEST_SLOTS ?= 4
CTEST_JOBS = $(shell echo $$(( $(JOBS) * $(TEST_SLOTS) )))
.PHONY: deps build test tsan tsan-build fuzz fuzz-build bench run stop run-smpp stop-smpp clean

deps:
	@bash scripts/deps.sh

build: deps
	@cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build build -j $(JOBS)

# Sanitizer build with every test; fails on a test failure or a sanitizer report.
# Before the tests: the foundation includes nothing of the layers above it,
# no layer calls a higher one (scripts/layers.txt), and no placeholder in a
# pending.cpp shadows a real definition.
test: deps
	@cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUZ_SANITIZE=ON \
	  -DQUZ_TEST_CPU_SLOTS=$(TEST_SLOTS) >/dev/null
	@cmake --build build-test -j $(JOBS)
	@bash scripts/check_foundation_includes.sh
	@bash scripts/check_layers.sh build-test
	@bash scripts/check_pending.sh build-test
	@cd build-test && ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(CTEST_JOBS)

# ThreadSanitizer build; runs the tests that start threads and fails on a
# test failure or any report (scripts/tsan.sh says which tests and why).
tsan: tsan-build
	@bash scripts/tsan.sh build-tsan $(CTEST_JOBS)

tsan-build: deps
	@cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUZ_TSAN=ON \
	  -DQUZ_TEST_CPU_SLOTS=$(TEST_SLOTS) >/dev/null
	@cmake --build build-tsan -j $(JOBS)

# libFuzzer targets (clang) in build-fuzz/: each fuzz/fuzz_<name>.cpp runs
# FUZZ_SECONDS seconds; a crash, leak or broken property fails.
FUZZ_SECONDS ?= 10
fuzz: fuzz-build
	@bash fuzz/run.sh build-fuzz $(FUZZ_SECONDS) $(JOBS)

fuzz-build: deps
	@cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DQUZ_TESTS=OFF -DQUZ_FUZZ=ON >/dev/null
	@cmake --build build-fuzz -j $(JOBS)

bench: deps
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUZ_TESTS=OFF -DQUZ_BENCH=ON >/dev/null
	@cmake --build build-bench -j $(JOBS)
	@bash bench/run.sh build-bench

# The daemon in the foreground on the SMPP sample in etc/smpp, with the
# test message centre of tests/support on its outgoing side, so that a
# first message moves (scripts/run_sample.sh says how to send one). Logs,
# stores and the centre's events go under build/run/. Ctrl-C (or `make
# stop` from another terminal) ends it through its normal shutdown.
RUNDIR := $(CURDIR)/build/run
RUNENV := QUZDIR=$(CURDIR)/etc/smpp QUZLOGDIR=$(RUNDIR)/log QUZ_SPOOLDIR=$(RUNDIR)/spool

run: deps
	@cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build build -j $(JOBS) --target quzd
	@RUNDIR=$(RUNDIR) bash scripts/run_sample.sh

stop:
	@$(RUNENV) build/quzd --stop

# The SMPP sample in etc/smpp (README.md, "The SMPP sample") in the
# foreground, with its logs and stores under build/run-smpp/.
SMPPRUNDIR := $(CURDIR)/build/run-smpp
SMPPENV := QUZDIR=$(CURDIR)/etc/smpp QUZLOGDIR=$(SMPPRUNDIR)/log QUZ_SPOOLDIR=$(SMPPRUNDIR)/spool

run-smpp: deps
	@cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build build -j $(JOBS) --target quzd
	@mkdir -p $(SMPPRUNDIR)/log $(SMPPRUNDIR)/spool
	@echo "quzd runs the SMPP sample in the foreground: applications on 127.0.0.1:2776, the message centre"
	@echo "expected at 127.0.0.1:2775; logs in $(SMPPRUNDIR)/log. Ctrl-C or 'make stop-smpp' ends it."
	@$(SMPPENV) build/quzd --fg

stop-smpp:
	@$(SMPPENV) build/quzd --stop

clean:
	rm -rf build build-test build-tsan build-bench build-fuzz
