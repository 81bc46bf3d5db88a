comma := ,
# Entry points: `make run` builds and runs mygame/, `make test` builds and runs
# every test. Both first install what a fresh Debian 12 machine lacks.
JOBS ?= $(shell nproc)
CTEST_ARGS ?=

.PHONY: all build setup run test test-asan test-tsan fuzz fuzz-smoke format format-check clean

all: build

setup:
	@./tools/setup-debian.sh

define configure_and_build
	@cmake -S . -B $(1) $(2) >$(1).configure.log 2>&1 || { cat $(1).configure.log; exit 1; }
	@cmake --build $(1) -j $(JOBS)
endef

build: setup
	$(call configure_and_build,build,)

run: build
	./build/brambleoak "$(CURDIR)/mygame"

test: build
	cd build && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

# intercept_tls_get_addr=0: GCC 12's sanitizer runtime takes a dynamic TLS block that happens to
# start 16 bytes into a page for an old glibc's header and reads the words before it, so the leak
# checker's tracer dies at exit now and then in a process that loaded Mesa's driver. Blocks stay
# reachable without it: the thread's static TLS points at its DTV, which points at each block.
test-asan: setup
	$(call configure_and_build,build-asan,-DBRAMBLE_SANITIZE=address$(comma)undefined -DCMAKE_BUILD_TYPE=Debug)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:intercept_tls_get_addr=0 LSAN_OPTIONS="suppressions=$(CURDIR)/tools/lsan.supp print_suppressions=0" UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

test-tsan: setup
	$(call configure_and_build,build-tsan,-DBRAMBLE_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug)
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tools/tsan.supp" ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

# The libFuzzer harnesses of tests/fuzz/, built by clang in their own tree.
fuzz: setup
	@cmake -S . -B build-fuzz -DBRAMBLE_FUZZ=ON -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
	  >build-fuzz.configure.log 2>&1 || { cat build-fuzz.configure.log; exit 1; }
	@cmake --build build-fuzz -j $(JOBS) --target fuzz_all

# Each harness for FUZZ_SECONDS from its seed corpus, all at once; fails on any report.
FUZZ_SECONDS ?= 30
fuzz-smoke: fuzz
	@./tools/fuzz-smoke.sh build-fuzz $(FUZZ_SECONDS)

# Rewrites the C++ sources in the house style of .clang-format.
format:
	@git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format -i

# Fails, naming each place, when a C++ source differs from that style; rewrites nothing.
format-check: setup
	@git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror

clean:
	rm -rf build build-asan build-tsan build-fuzz build*.configure.log
