# Every target that builds installs the Debian packages it needs first
# (scripts/install-deps.sh is idempotent and quick when nothing is missing).

BUILD_DIR    ?= build
ASAN_DIR     ?= build-sanitize
BUILD_TYPE   ?= RelWithDebInfo
WERROR       ?= ON
JOBS         ?= $(shell nproc 2>/dev/null || echo 2)
# Tests run two per core: most of them wait on processes and sockets (a run
# used a quarter of two cores at two at a time). Under the sanitizers they
# compute several times more and run one per core.
TEST_JOBS    ?= $(shell echo $$(( $(JOBS) * 2 )))
CMAKE_FLAGS  ?=

.PHONY: all deps deps-build configure build build-run test build-sanitize test-sanitize bench bench-http bench-gateway run demo-pins check-rules clean fuzz fuzz-build fuzz-run install package

all: build

deps:
	@./scripts/install-deps.sh

# Only what compiling needs (no clang, Node.js or shells for the tests).
deps-build:
	@./scripts/install-deps.sh build

configure:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DTARNWELL_WERROR=$(WERROR) $(CMAKE_FLAGS)

build: deps
	@$(MAKE) --no-print-directory configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The gateway and the demo's server alone: what `make run` starts.
build-run: deps-build
	@$(MAKE) --no-print-directory configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target tarnwell fixture_mcp_server

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(TEST_JOBS)

build-sanitize: deps
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DTARNWELL_SANITIZE=ON -DTARNWELL_BENCH=OFF -DTARNWELL_WERROR=$(WERROR) $(CMAKE_FLAGS)
	cmake --build $(ASAN_DIR) -j $(JOBS)

# The same tests under AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: build-sanitize
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(JOBS)

bench: build
	@for b in $$(find $(BUILD_DIR)/bench -maxdepth 3 -type f -name 'bench_*' -perm -u+x 2>/dev/null); do echo "== $$b"; $$b; done

# Tools over HTTP against the fixture server, with mcp-proxy from npm as the
# yardstick (about a quarter of an hour; see bench/mcp/README.md).
bench-http: build
	bench/mcp/http_bench.sh $(BUILD_DIR)

# Tools through `tarnwell start` (audit only, and with 15 CEL rules) over stdio
# and streamable HTTP, against the fixture server alone and mcp-proxy (a few
# minutes; see bench/gateway/README.md).
bench-gateway: build
	bench/gateway/gateway_bench.sh $(BUILD_DIR)

# The demo: tarnwell on $(RUN_LISTEN) (streamable HTTP, path /mcp) in front
# of the bundled fixture server, with the rules in examples/demo. Ctrl+C ends it.
RUN_LISTEN ?= 127.0.0.1:8080
RUN_METRICS ?= 127.0.0.1:9464
# What the demo's configuration reads from the environment; `tarnwell pins`
# needs the same to find the demo's pin files.
DEMO_ENV = TARNWELL_DEMO_SERVER=$(abspath $(BUILD_DIR))/tests/fixtures/fixture_mcp_server \
  TARNWELL_DEMO_LISTEN=$(RUN_LISTEN) \
  TARNWELL_DEMO_METRICS=$(RUN_METRICS) \
  TARNWELL_DEMO_AUDIT=$(abspath $(BUILD_DIR))/tarnwell-demo-audit.log \
  TARNWELL_DEMO_PINS=$(abspath $(BUILD_DIR))/tarnwell-demo-pins
DEMO_PINS = $(DEMO_ENV) $(BUILD_DIR)/src/tarnwell pins --config-path examples/demo
run: build-run
	@echo "Tarnwell demo: MCP over streamable HTTP at http://$(RUN_LISTEN)/mcp"
	@echo "  tools: demo__echo, demo__add, ... (try demo__crash, or demo__echo with a card number)"
	@echo "  tool pinning (mode deny): call demo__forecast three times (its server then rewrites the tool's"
	@echo "    description with hidden instructions), then list tools and call it again: the call is refused."
	@echo "    review:  make demo-pins PINS='diff demo forecast'    (or: list)"
	@echo "    approve: make demo-pins PINS='approve demo forecast'"
	@echo "  connect an MCP client to that URL, for example:"
	@echo "    npx @modelcontextprotocol/inspector   (transport: Streamable HTTP, URL above)"
	@echo "  audit log: $(abspath $(BUILD_DIR))/tarnwell-demo-audit.log"
	@echo "  pin files: $(abspath $(BUILD_DIR))/tarnwell-demo-pins"
	@echo "  metrics: http://$(RUN_METRICS)/metrics (health: /healthz, /readyz)"
	@$(DEMO_ENV) $(BUILD_DIR)/src/tarnwell start --config-path examples/demo || { status=$$?; \
	  echo "make run: tarnwell exited with status $$status; if $(RUN_LISTEN) or $(RUN_METRICS) is in use, pick another address: RUN_LISTEN=127.0.0.1:9000 RUN_METRICS=127.0.0.1:9465 make run" >&2; \
	  exit $$status; }

# `tarnwell pins` on the demo's pin files, e.g. make demo-pins PINS='diff demo forecast'
# (also while `make run` runs: the gateway picks up an approval within a second).
PINS ?= list
demo-pins:
	@$(DEMO_PINS) $(PINS)

# The demo's rules against their test cases (examples/demo/rules-cases.yaml),
# without starting the gateway or the demo server.
check-rules: build-run
	@$(DEMO_ENV) $(BUILD_DIR)/src/tarnwell check --config-path examples/demo --cases examples/demo/rules-cases.yaml

# The gateway (debug information stripped), shell completions, the README and
# the example configurations, under $(PREFIX) (bin/, share/); DESTDIR stages
# the tree elsewhere, as packagers do: make install PREFIX=/usr DESTDIR=/tmp/stage
PREFIX ?= /usr/local
install: deps-build
	@$(MAKE) --no-print-directory configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target tarnwell tarnwell_completions
	cmake --install $(BUILD_DIR) --prefix $(PREFIX) --component runtime

# A Debian package in $(BUILD_DIR)/package/: the above under /usr, plus a
# systemd unit (not enabled on install) running the HTTP front end as the
# unprivileged user tarnwell, with its configuration in /etc/tarnwell.
package: deps-build
	@$(MAKE) --no-print-directory configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target tarnwell tarnwell_completions
	cd $(BUILD_DIR) && cpack -G DEB -B package

# libFuzzer targets built with clang in $(FUZZ_DIR), each run for
# $(FUZZ_SECONDS) s from its seed corpus (see fuzz/README.md).
FUZZ_DIR     ?= build-fuzz
FUZZ_SECONDS ?= 30
fuzz: deps
	FUZZ_DIR=$(FUZZ_DIR) FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(JOBS) scripts/fuzz.sh

# The two halves of the above: CI builds the fuzzers beside the test runs.
fuzz-build: deps
	FUZZ_DIR=$(FUZZ_DIR) FUZZ_JOBS=$(JOBS) FUZZ_STEP=build scripts/fuzz.sh

fuzz-run: deps
	FUZZ_DIR=$(FUZZ_DIR) FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(JOBS) FUZZ_STEP=run scripts/fuzz.sh

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(FUZZ_DIR)
