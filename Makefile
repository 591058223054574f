# Front door: every target installs what is missing, then drives CMake.
BUILD ?= build
JOBS ?= $(shell nproc)
# e.g. SOAK_ARGS='--seed 42' to replay a seed; without one a fresh seed is drawn
SOAK_ARGS ?=
ELF := $(BUILD)/firmware/voltbench.elf
SIM := $(BUILD)/sim/voltbench-sim

.PHONY: all bootstrap configure build firmware test run flash report soak lint clean test-sanitize bench-memory debug debug-board bench-gdb

all: build

bootstrap:
	@tools/bootstrap

configure: bootstrap
	@test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

firmware: configure
	@cmake --build $(BUILD) --target firmware

# Every test carries its own TIMEOUT; --timeout is the net for one that does not.
test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

# Whole images on the board and on Unicorn in lockstep, register by register
# after every instruction: LOCKSTEP_STEPS board steps per image, CoreMark
# five times as many (VB_LOCKSTEP_COREMARK_STEPS sets it on its own).
LOCKSTEP_STEPS ?= 5000000
.PHONY: lockstep
lockstep: configure
	@cmake --build $(BUILD) -j $(JOBS) --target lockstep_tests firmware test_images
	@VB_LOCKSTEP_STEPS=$(LOCKSTEP_STEPS) $(BUILD)/tests/cpu_oracle/lockstep_tests

# Wall-clock spacing of the reports in real-time mode (20 s); prints figures.
.PHONY: pacing-bench
pacing-bench: build
	@tools/pacing-bench $(SIM) $(ELF)

# Cost of whole-board snapshots and memory of the history ring; prints figures.
.PHONY: snapshot-bench
snapshot-bench: build
	@$(BUILD)/sim/bench/snapshot-bench $(ELF)

.PHONY: parts-memory-bench
parts-memory-bench: build
	@$(BUILD)/sim/bench/parts-memory-bench $(ELF)

# The board should be talking at once, not after a page of build output.
run: configure
	@echo "building (log in $(BUILD)/build.log) ..."
	@cmake --build $(BUILD) -j $(JOBS) >$(BUILD)/build.log 2>&1 || { tail -n 40 $(BUILD)/build.log; exit 1; }
	@tools/run-demo $(SIM) $(ELF)

# The board in real time with its panel in a browser (WEB=[HOST:]PORT,
# loopback port 8080 unless given).
WEB ?= 8080
.PHONY: web
web: configure
	@echo "building (log in $(BUILD)/build.log) ..."
	@cmake --build $(BUILD) -j $(JOBS) >$(BUILD)/build.log 2>&1 || { tail -n 40 $(BUILD)/build.log; exit 1; }
	@tools/run-web $(SIM) $(ELF) $(WEB)

flash: firmware
	openocd -f interface/stlink.cfg -f target/stm32f1x.cfg \
	  -c "program $(ELF) verify reset exit"

# GDB on the image, stopped at main: on the simulated board, or on a real
# one through OpenOCD and an ST-LINK.
debug: build
	@tools/debug sim $(SIM) $(ELF)

debug-board: firmware
	@tools/debug board $(ELF)

# Speed with a debugger attached (no breakpoints) against the plain run.
bench-gdb: build
	@$(BUILD)/sim/gdb/vbsim_gdb_bench $(SIM) $(ELF)

report: build
	@$(BUILD)/tools/report/vb-report $(ELF)

soak: build
	@$(BUILD)/tests/soak/vb-soak --minutes 10 $(SOAK_ARGS)

# The firmware's tests and the soak again with RAM at power-on zeroed and
# randomised: data the firmware forgets to clear shows up under one of them.
RAM_FILLS ?= zero random:1 random:20261217
.PHONY: test-ram-fill
test-ram-fill: build
	@for f in $(RAM_FILLS); do \
	  echo "== RAM fill $$f"; \
	  for t in board_support/board_support_tests application/application_tests startup/startup_tests; do \
	    VBSIM_RAM_FILL=$$f $(BUILD)/tests/$$t --gtest_brief=1 || exit 1; \
	  done; \
	  $(BUILD)/tests/soak/vb-soak --minutes 10 --seed 20261217 --ram-fill $$f || exit 1; \
	done

# clang-tidy over the project, from the merged compilation database (building
# it also builds the cross sub-builds it reads from).
lint: configure
	@cmake --build $(BUILD) --target compile_commands >/dev/null
	@tools/lint $(BUILD) $(JOBS)

# clang-format over the project's own sources, each with its nearest
# .clang-format; format-check changes nothing and fails on any difference.
.PHONY: format format-check
format: bootstrap
	@tools/format
format-check: bootstrap
	@tools/format --check

# The whole suite under AddressSanitizer (leaks included) and UBSan, in its
# own build folder; tools/sanitize/lsan.supp says what is suppressed and why.
SAN_BUILD ?= build-sanitize
SAN_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
test-sanitize: bootstrap
	@test -f $(SAN_BUILD)/CMakeCache.txt || cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_FLAGS="$(SAN_FLAGS)" -DCMAKE_CXX_FLAGS="$(SAN_FLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" -DVB_TEST_TIMEOUT_SCALE=4
	@cmake --build $(SAN_BUILD) -j $(JOBS)
	@# The processor's oracle and lockstep runs go through their full counts in
	@# make test; here fewer cases still exercise every path for the sanitizers.
	@ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1:strict_init_order=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tools/sanitize/lsan.supp:print_suppressions=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  VB_ORACLE_CASES=40 VB_LOCKSTEP_STEPS=20000 \
	  ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS) --timeout 2400

# Each fuzz target with libFuzzer (clang, ASan, UBSan) for FUZZ_SECONDS,
# in its own build folder; FUZZ_TARGETS narrows the list. Prints inputs
# tried, coverage and findings with their reproducers (tools/fuzz).
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
FUZZ_FLAGS := -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
# The clang tools/bootstrap fuzz installs (its libFuzzer comes with it).
FUZZ_CLANG := $(shell sed -n 's/^fuzz_clang=//p' tools/bootstrap)
.PHONY: fuzz
fuzz:
	@tools/bootstrap fuzz
	@grep -qs '^CMAKE_CXX_COMPILER:.*clang++-$(FUZZ_CLANG)$$' $(FUZZ_BUILD)/CMakeCache.txt || { \
	  rm -rf $(FUZZ_BUILD)/CMakeCache.txt $(FUZZ_BUILD)/CMakeFiles; \
	  CC=clang-$(FUZZ_CLANG) CXX=clang++-$(FUZZ_CLANG) cmake -S . -B $(FUZZ_BUILD) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVB_FUZZ=ON \
	  -DCMAKE_C_FLAGS="$(FUZZ_FLAGS)" -DCMAKE_CXX_FLAGS="$(FUZZ_FLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined"; }
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	@tools/fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# Peak resident memory of long batch runs (BENCH_SECONDS=60 by default).
BENCH_SECONDS ?= 60
bench-memory: build
	@$(BUILD)/tests/sim_cli/vb-cli-membench $(BENCH_SECONDS)

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(FUZZ_BUILD)
