# make test   set-up, debug build with AddressSanitizer and UBSan, all tests
# make tsan   set-up, ThreadSanitizer build, the tests of the threaded subsystems
# make bench  set-up, release build, benchmarks and peer comparisons
# make test-isolation  set-up, debug build outside the source tree, every test
#             binary as one process, tests shuffled, from an empty directory
# make fuzz   set-up, clang libFuzzer build, every fuzz target for FUZZ_SECONDS
# make run    set-up, release build, the stand-in services and the client;
#             RUN_SECONDS ends it after that many seconds (unset: runs until closed)

JOBS ?= $(shell nproc)
# Many tests wait on servers and timers rather than the CPU, so tests run
# several to a core (at least 8 at once).
TEST_JOBS ?= $(shell n=$$(nproc); echo $$(( n * 2 > 8 ? n * 2 : 8 )))
CTEST_ARGS ?=
FUZZ_SECONDS ?= 60
RUN_SECONDS ?=
# The tests run under ThreadSanitizer: whole suites of the threaded subsystems,
# and the threaded groups of the engine and the toolkit, in one ctest run.
TSAN_ENGINE_SUITES := Engine|WriteHasher|FileInfoFlow|EngineDownload|ActionFile|ReporterDevices|TaskQuery|HubSources|OriginKinds|OriginFaults|VodStream|VodNginx|PeerTask|MiniHttp|MiniHttpEcho|MiniHttpNginx
TSAN_TOOLKIT_SUITES := SyncObjects|Events|Dispatch|Toolkit|Queue|Processing|Delegate|Network
TSAN_TESTS := ^(runtime|upload|evm|player|member)\.|^engine\.($(TSAN_ENGINE_SUITES))(\.|$$)|^toolkit\.($(TSAN_TOOLKIT_SUITES))(\.|$$)
# Only the test programs those runs need are built (they pull in their
# helpers), and of the engine's and toolkit's only the files of those groups.
# Line tables are all a race report needs; -O1 halves the compile time of -O2.
# Test files compile one by one here: the files kept fall into other units
# than in the full build, where two files' helpers could share a name.
TSAN_OPT := -O1 -g1 -DNDEBUG
TSAN_TARGETS := runtime_tests upload_tests evm_tests player_tests member_tests engine_tests toolkit_tests
# Mesa's software rasteriser threads synchronise in code ThreadSanitizer cannot
# see; with none, GL work stays on the caller's thread.
TSAN_ENV := TSAN_OPTIONS=halt_on_error=1 LP_NUM_THREADS=0
GEN := -G Ninja

ISOLATION_BUILD ?= $(or $(TMPDIR),/tmp)/vodclient-isolation-build

.PHONY: setup test test-isolation tsan bench fuzz run clean

setup:
	@scripts/setup

test: setup
	cmake -S . -B build/debug $(GEN) -DCMAKE_BUILD_TYPE=Debug -DKX_SANITIZE=address,undefined
	cmake --build build/debug -j $(JOBS)
	cd build/debug && ctest --output-on-failure -j $(TEST_JOBS) $(CTEST_ARGS)

test-isolation: setup
	cmake -S . -B $(ISOLATION_BUILD) $(GEN) -DCMAKE_BUILD_TYPE=Debug -DKX_SANITIZE=address,undefined
	cmake --build $(ISOLATION_BUILD) -j $(JOBS)
	JOBS=$(JOBS) scripts/test-isolation $(ISOLATION_BUILD)

tsan: setup
	cmake -S . -B build/tsan $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKX_SANITIZE=thread \
	  '-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$(TSAN_OPT)' '-DCMAKE_C_FLAGS_RELWITHDEBINFO=$(TSAN_OPT)' \
	  '-DKX_TEST_SUITES_engine=$(TSAN_ENGINE_SUITES)' '-DKX_TEST_SUITES_toolkit=$(TSAN_TOOLKIT_SUITES)' \
	  -DKX_TEST_UNITY_BATCH=0
	cmake --build build/tsan -j $(JOBS) --target $(TSAN_TARGETS)
	cd build/tsan && $(TSAN_ENV) ctest --output-on-failure -j $(TEST_JOBS) -R '$(TSAN_TESTS)' $(CTEST_ARGS)

bench: setup
	cmake -S . -B build/release $(GEN) -DCMAKE_BUILD_TYPE=Release -DKX_BUILD_TESTS=OFF -DKX_BUILD_BENCH=ON
	cmake --build build/release -j $(JOBS)
	bench/run build/release

fuzz: setup
	CC=clang CXX=clang++ cmake -S . -B build/fuzz $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKX_BUILD_TESTS=OFF -DKX_BUILD_FUZZ=ON
	cmake --build build/fuzz -j $(JOBS)
	scripts/run-fuzz build/fuzz $(FUZZ_SECONDS)

run: setup
	cmake -S . -B build/release $(GEN) -DCMAKE_BUILD_TYPE=Release -DKX_BUILD_TESTS=OFF
	cmake --build build/release -j $(JOBS) --target vodclient
	RUN_SECONDS=$(RUN_SECONDS) /usr/bin/python3 testing/servers/service_set.py --dir build/run --run build/release/app/vodclient

clean:
	rm -rf build
