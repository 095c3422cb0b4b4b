# Front door of the build. `make test` installs what is missing, builds and runs every test.
#   make test                      release build with debug info
#   make test SANITIZE=address     AddressSanitizer + UndefinedBehaviorSanitizer
#   make test SANITIZE=thread      ThreadSanitizer
#   make bench                     builds and runs the benchmarks (never part of `make test`)
#   make fuzz                      builds the libFuzzer targets (clang) and fuzzes each FUZZ_SECONDS
#   make fuzz-regress              runs every fuzz target once over its seeds and saved crashers
#   make run                       builds and starts the application (page from RESOURCE_ROOT)

SANITIZE ?=
JOBS ?= $(shell nproc)
BUILD_DIR ?= build/$(if $(SANITIZE),$(SANITIZE),release)
CTEST_ARGS ?=
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
FUZZ_BUILD_DIR ?= build/fuzz
# The folder whose ui/index.html is the page (none ships); without one the program searches near the
# current folder and shows its fallback page when it finds none.
RESOURCE_ROOT ?=

.PHONY: all deps configure build test bench run clean fuzz-build fuzz fuzz-regress

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja \
	  -DGUITARFX_SANITIZE=$(SANITIZE) -DGUITARFX_WERROR=ON \
	  -DGUITARFX_BUILD_BENCH=$(if $(filter bench,$(MAKECMDGOALS)),ON,OFF) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# ThreadSanitizer keeps its longest history of each thread's accesses (history_size=7): a race whose
# earlier access has dropped out of it is shown without that access's stack, and a suppression that
# names a frame there (tests/thread-sanitizer.supp) no longer matches it.
test: build
	@cd $(BUILD_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:history_size=7:suppressions=$(CURDIR)/tests/thread-sanitizer.supp \
	  ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)
	@$(MAKE) --no-print-directory fuzz-regress JOBS=$(JOBS)

bench: BUILD_DIR = build/bench
bench: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)
	@for b in $(BUILD_DIR)/bench/*Bench; do echo "== $$b"; $$b $(BENCH_ARGS) || exit 1; done

# The fuzz targets are a project of their own under fuzz/, built with clang.
fuzz-build: deps
	@CC=clang-14 CXX=clang++-14 cmake -S fuzz -B $(FUZZ_BUILD_DIR) -G Ninja >/dev/null
	@cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS)

fuzz: fuzz-build
	@scripts/run-fuzz --build $(FUZZ_BUILD_DIR) --seconds $(FUZZ_SECONDS) $(FUZZ_TARGETS)

fuzz-regress: fuzz-build
	@scripts/run-fuzz --build $(FUZZ_BUILD_DIR) --regress $(FUZZ_TARGETS)

run: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target TollhavenGuitar_Standalone
	@TOLLHAVEN_RESOURCE_ROOT="$(RESOURCE_ROOT)" "$(BUILD_DIR)/tollhaven-guitar"

clean:
	rm -rf build
