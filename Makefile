# The user's commands. Each runs the setup step first, so a fresh machine needs nothing else.
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
CMAKE_HOST  = -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
SCENARIO   ?= scenarios/default.toml
# A platform settings file (TOML) for the image; none: the default settings. The build tree keeps it
# until the next configure, so every make target here passes it (empty resets to the defaults).
PLATFORM   ?=
CSM16      ?=

.PHONY: setup configure image build run q35-roms q35 q35-smp q35-debug differential dist test test-asan test-plain fuzz bench coverage format clean

setup:
	@scripts/setup.sh

# A PLATFORM file is checked before anything is built with it, so that a missing file or a bad key
# is said plainly (and not inside the build tool's output).
configure: setup
	@$(if $(PLATFORM),test -f "$(PLATFORM)" || { echo "make: PLATFORM=$(PLATFORM): no such file" >&2; exit 2; })
	@cmake -S . -B $(BUILD) $(CMAKE_HOST) -DTARVELO_PLATFORM=$(if $(PLATFORM),$(abspath $(PLATFORM))) >/dev/null
	@$(if $(PLATFORM),cmake --build $(BUILD) --target tarvelo-settings >/dev/null && $(BUILD)/bin/tarvelo-settings --platform "$(PLATFORM)")

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The image and every file made from it: the volume, the FFS files, the settings recording the image.
image: configure
	@cmake --build $(BUILD) -j $(JOBS) --target tarvelo_fv
	@ls -l $(BUILD)/image/Tarvelo.efi $(BUILD)/image/Tarvelo.fv $(BUILD)/image/settings.toml

# dist/tarvelo-<version>-<platform>/: the driver, its FFS files, the volume, the map, the settings, fvtool, SHA256SUMS, a README.
dist: configure
	@cmake --build $(BUILD) -j $(JOBS) --target dist

# The build's own output goes to a log, so the screen shows the simulator's story (the log on failure).
run: configure
	@echo "building (log: $(BUILD)/build.log) ..."
	@cmake --build $(BUILD) -j $(JOBS) > $(BUILD)/build.log 2>&1 || (tail -40 $(BUILD)/build.log; exit 1)
	@$(BUILD)/bin/tarvelo-sim $(if $(CSM16),--csm16 $(CSM16)) $(SCENARIO)

# The q35 machine's ROMs, with the image they hold (the build's output goes to a log).
q35-roms: configure
	@echo "building (log: $(BUILD)/build.log) ..."
	@cmake --build $(BUILD) -j $(JOBS) --target q35_roms > $(BUILD)/build.log 2>&1 || (tail -40 $(BUILD)/build.log; exit 1)

# The real image in real SMM: our own ROM on QEMU's q35 machine with two CPUs (testbed/q35). The
# machine raises SMIs on port B2h only: run.sh refuses an image built for another command port.
q35: q35-roms
	@testbed/q35/run.sh --smp 2 --map $(BUILD)/image/Tarvelo.map --settings $(BUILD)/settings/settings.toml $(BUILD)/q35/q35.rom

# N generated platforms of sample SEED, each booted in the simulator (both engines) and on the q35
# machine, JOBS at once, their verdicts compared (testbed/q35/generated.py; docs/q35.md).
N    ?= 1000
SEED ?= 1
differential: configure
	@echo "building (log: $(BUILD)/build.log) ..."
	@cmake --build $(BUILD) -j $(JOBS) --target q35_roms tarvelo-sim > $(BUILD)/build.log 2>&1 || (tail -40 $(BUILD)/build.log; exit 1)
	@python3 testbed/q35/generated.py --build $(BUILD) --count $(N) --seed $(SEED) --jobs $(JOBS)

# The machine at 1, 2, 3, 4, 8, 16, 32 and 64 CPUs, Q35_RUNS runs each (Q35_JOBS QEMUs at once), then
# the SMI handler's instructions in real SMM at each count (testbed/q35/smp_sweep.py; docs/benchmarks.md).
Q35_RUNS ?= 20
Q35_JOBS ?= 4
q35-smp: q35-roms
	@/usr/bin/python3 testbed/q35/smp_sweep.py testbed/q35/run.sh $(BUILD)/q35/q35.rom --runs $(Q35_RUNS) --jobs $(Q35_JOBS)

# The same machine under gdb, stopped once the SMM core has placed the driver, its symbols loaded (docs/q35.md).
q35-debug: q35-roms
	@gdb -q -x $(BUILD)/q35/q35-debug.gdb

# Every test in the ASan/UBSan tree first; then the plain tree builds what ships and runs the tests
# labelled "plain" (docs/testing.md: which, and why).
test: test-asan test-plain

test-asan: setup
	@cmake -S . -B $(ASAN_BUILD) $(CMAKE_HOST) -DTARVELO_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

test-plain: configure
	@cmake --build $(BUILD) -j $(JOBS) --target plain_tests
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600 -L plain

# Release build in build-bench, every benchmark, figures written to docs/benchmarks.md.
bench: setup
	@JOBS=$(JOBS) scripts/bench.sh build-bench

# Every fuzz harness for FUZZ_SECONDS each (FUZZ_JOBS processes at once), then executions and findings
# per harness. ENGINE=afl: AFL++ instead of libFuzzer, built by .clusterfuzzlite/build.sh in
# build-fuzz-afl, a main and AFL_INSTANCES-1 secondary instances per harness (docs/robustness.md).
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_JOBS    ?= 4
ENGINE       ?= libfuzzer
AFL_INSTANCES ?= 2
fuzz: setup
ifeq ($(ENGINE),afl)
	@FUZZ_JOBS=$(FUZZ_JOBS) AFL_INSTANCES=$(AFL_INSTANCES) TARVELO_FUZZ_JOBS=$(JOBS) tests/fuzz/run_afl.sh $(FUZZ_BUILD)-afl $(FUZZ_SECONDS)
else ifeq ($(ENGINE),libfuzzer)
	@cmake -S . -B $(FUZZ_BUILD) $(CMAKE_HOST) -DTARVELO_SANITIZE=ON -DTARVELO_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers
	@FUZZ_JOBS=$(FUZZ_JOBS) tests/fuzz/run_fuzzers.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)
else
	@echo "make fuzz: ENGINE=$(ENGINE): libfuzzer or afl" >&2; exit 2
endif

# Line and branch coverage of firmware/ by the native firmware tests: build-coverage/coverage/index.html.
coverage: setup
	@JOBS=$(JOBS) scripts/coverage.sh build-coverage

# Formats every C++ source of the tree with .clang-format.
format: setup
	@git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format -i

# Every build tree (the default and sanitizer trees, build-bench, build-fuzz, build-coverage, the
# trees of any BUILD=... given) and dist/.
clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build build-*/ dist
