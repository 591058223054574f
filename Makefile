# Front door: every target installs what is missing, then drives CMake.
BUILD ?= build
JOBS ?= $(shell nproc)
# e.g. SOAK_ARGS='--seed 42' to replay a seed; without one a fresh seed is drawn
SOAK_ARGS ?=
ELF := $(BUILD)/firmware/voltbench.elf
SIM := $(BUILD)/sim/voltbench-sim

.PHONY: all bootstrap configure build firmware test run flash report soak clean

all: build

bootstrap:
	@tools/bootstrap

configure: bootstrap
	@test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

firmware: configure
	@cmake --build $(BUILD) --target firmware

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Wall-clock spacing of the reports in real-time mode (20 s); prints figures.
.PHONY: pacing-bench
pacing-bench: build
	@tools/pacing-bench $(SIM) $(ELF)

# Cost of whole-board snapshots and memory of the history ring; prints figures.
.PHONY: snapshot-bench
snapshot-bench: build
	@$(BUILD)/sim/bench/snapshot-bench $(ELF)

# The board should be talking at once, not after a page of build output.
run: configure
	@echo "building (log in $(BUILD)/build.log) ..."
	@cmake --build $(BUILD) -j $(JOBS) >$(BUILD)/build.log 2>&1 || { tail -n 40 $(BUILD)/build.log; exit 1; }
	@tools/run-demo $(SIM) $(ELF)

flash: firmware
	openocd -f interface/stlink.cfg -f target/stm32f1x.cfg \
	  -c "program $(ELF) verify reset exit"

report: build
	@$(BUILD)/tools/report/vb-report $(ELF)

soak: build
	@$(BUILD)/tests/soak/vb-soak --minutes 10 $(SOAK_ARGS)

clean:
	rm -rf $(BUILD)
