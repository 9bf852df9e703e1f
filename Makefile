# iaxkit: set-up, build and test in one command.
#   make demo    install missing Debian packages (as root), build, and run a
#                complete call on this machine (iaxphone demo)
#   make test    install missing Debian packages (as root), build, run the
#                whole suite in a normal build and under ASan+UBSan
#   make build   normal build only
#   make fuzz    libFuzzer targets (clang, sanitizers) in build-fuzz/
#   make docs    the API reference (doxygen) in build/docs/html/
#   make uninstall  remove what the last `cmake --install build` wrote
#
# A plain `cmake -S . -B build` builds the library alone; these targets ask
# for iaxphone, the tests and the benchmarks as well.

JOBS ?= $(shell nproc 2>/dev/null || echo 2)
DEPS := cmake make g++ clang pkg-config libgtest-dev libgmock-dev libbenchmark-dev libssl-dev \
        binutils clang-format libsndfile1-dev libsamplerate0-dev libspandsp-dev libpcap-dev tshark \
        libcli11-dev nlohmann-json3-dev libgsm1-dev libspeex-dev libbcg729-dev groff-base \
        libcairo2-dev libfontconfig-dev libexpat1-dev portaudio19-dev \
        abigail-tools doxygen
# Benchmark-only: the jitter-buffer trace comparison (speexdsp) and its
# instruction counts (valgrind).
DEPS += libspeexdsp-dev valgrind
# The Python package's tests: pytest for Debian's python3, venv for the pip
# route, Locust with gevent for the load user, Chromium for its web UI.
DEPS += python3 python3-pytest python3-venv python3-locust python3-gevent chromium
CMAKE_COMMON := -DIAXKIT_WERROR=ON -DIAXKIT_TESTS=ON -DIAXKIT_BENCH=ON -DIAXKIT_TOOLS=ON -DIAXKIT_PYTHON=ON

.PHONY: all deps build build-asan test test-normal test-asan fuzz demo docs uninstall clean

all: build

deps:
	@missing=""; \
	for p in $(DEPS); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing:$$missing"; \
	    echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections; \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	  else \
	    echo "missing Debian packages:$$missing (run make as root, or install them)"; exit 1; \
	  fi; \
	fi

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_COMMON)
	cmake --build build -j $(JOBS)

build-asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DIAXKIT_SANITIZE=ON $(CMAKE_COMMON)
	cmake --build build-asan -j $(JOBS)

test-normal: build
	cd build && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

test: test-normal test-asan

# The recording lands in build/demo-received.wav.
demo: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_COMMON)
	cmake --build build -j $(JOBS) --target iaxphone
	cd build && ./tools/iaxphone/iaxphone demo

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIAXKIT_SANITIZE=ON \
	  -DIAXKIT_FUZZ=ON -DIAXKIT_BENCH=OFF -DIAXKIT_TOOLS=ON
	cmake --build build-fuzz -j $(JOBS)

docs: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_COMMON)
	cmake --build build --target docs

uninstall:
	cmake --build build --target uninstall

clean:
	rm -rf build build-asan build-fuzz
