# Entry points over CMake. `make` builds; `make test` installs what is
# missing and runs every test (plain, address/leak and thread sanitizer
# builds, the fuzz targets for a minute each, the Windows module under Wine);
# `make demo` renders the built-in demo; `make bench`, `make fuzz`,
# `make windows`, `make dist`; `make install` puts the plug-ins where Linux
# hosts look and the program beside them.

JOBS   ?= $(shell nproc)
BUILD  ?= build
WINBUILD ?= build-win
WINE   ?= /usr/lib/wine/wine64
MINGW_CXX = x86_64-w64-mingw32-g++-posix
# Wine with a prefix of its own in the build tree, quiet, no runtime installers.
WINE_ENV = WINEPREFIX=$(abspath $(WINBUILD))/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
CMAKE  ?= cmake
CTEST  ?= ctest
# With PREFIX set the module goes to $(PREFIX)/lib/vst, otherwise to ~/.vst.
PREFIX ?=
VSTDIR  = $(if $(PREFIX),$(PREFIX)/lib/vst,$(HOME)/.vst)
LV2DIR  = $(if $(PREFIX),$(PREFIX)/lib/lv2,$(HOME)/.lv2)
# The program goes to $(PREFIX)/bin, or ~/.local/bin without PREFIX; it finds
# the module in ../lib/vst or ~/.vst.
BINDIR  = $(if $(PREFIX),$(PREFIX)/bin,$(HOME)/.local/bin)

.PHONY: all build bench deps demo dist fuzz fuzz-build windows test test-plain test-asan test-tsan test-windows install clean

all: build

# The built-in demo through Morvek: build/demo/morvek-demo-{dry,wet}.wav.
demo: deps build
	mkdir -p $(BUILD)/demo
	$(BUILD)/morvek demo $(BUILD)/demo

deps:
	@tools/deps.sh

build:
	$(CMAKE) -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	$(CMAKE) --build $(BUILD) -j $(JOBS)

# ns per stereo frame against the plain form and third-party effects.
bench: deps build
	$(BUILD)/bench/morvek_bench

test: deps
	$(MAKE) test-plain test-asan test-tsan
	$(MAKE) fuzz FUZZ_SECONDS=60
	@if command -v $(MINGW_CXX) >/dev/null && [ -x $(WINE) ]; then $(MAKE) test-windows; \
	 else echo "no MinGW-w64 or Wine: the Windows module is not checked"; fi

test-plain:
	$(CMAKE) -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DMORVEK_WERROR=ON
	$(CMAKE) --build $(BUILD) -j $(JOBS)
	$(CTEST) --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Every test with AddressSanitizer, UndefinedBehaviorSanitizer and
# LeakSanitizer over both the module and the tests.
test-asan:
	$(CMAKE) -S . -B $(BUILD)-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVEK_WERROR=ON -DMORVEK_SANITIZE=address
	$(CMAKE) --build $(BUILD)-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 $(CTEST) --test-dir $(BUILD)-asan --output-on-failure -j $(JOBS)

# Instances on several threads at once, with ThreadSanitizer.
test-tsan:
	$(CMAKE) -S . -B $(BUILD)-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVEK_WERROR=ON -DMORVEK_SANITIZE=thread
	$(CMAKE) --build $(BUILD)-tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1 $(CTEST) --test-dir $(BUILD)-tsan --output-on-failure -L threads

# libFuzzer targets with AddressSanitizer and UndefinedBehaviorSanitizer
# (clang), each run for FUZZ_SECONDS on every core from its committed seeds;
# a finding fails the run and is written to $(BUILD)-fuzz/findings/.
FUZZ_SECONDS ?= 600
FUZZ_TARGETS = host render

fuzz-build: deps
	CC=clang-14 CXX=clang++-14 $(CMAKE) -S . -B $(BUILD)-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DMORVEK_SANITIZE=fuzzer -DMORVEK_TESTS=OFF -DMORVEK_BENCH=OFF
	$(CMAKE) --build $(BUILD)-fuzz -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))

fuzz: fuzz-build
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(BUILD)-fuzz/corpus/$$t $(BUILD)-fuzz/findings && \
	  echo "fuzzing $$t for $(FUZZ_SECONDS) s on $(JOBS) cores" && \
	  $(BUILD)-fuzz/fuzz/fuzz_$$t -fork=$(JOBS) -max_total_time=$(FUZZ_SECONDS) \
	    -artifact_prefix=$(abspath $(BUILD)-fuzz/findings)/ \
	    $(BUILD)-fuzz/corpus/$$t fuzz/seeds/$$t > $(BUILD)-fuzz/$$t.log 2>&1; \
	  status=$$?; grep -E '^#[0-9]+: cov' $(BUILD)-fuzz/$$t.log | tail -1; \
	  if [ $$status -ne 0 ]; then tail -40 $(BUILD)-fuzz/$$t.log; echo "fuzz_$$t found a problem"; exit 1; fi; \
	done

# The Windows x86-64 module, cross-built with MinGW-w64.
windows:
	$(CMAKE) -S . -B $(WINBUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	  -DCMAKE_BUILD_TYPE=Release -DMORVEK_WERROR=ON
	$(CMAKE) --build $(WINBUILD) -j $(JOBS)

# Its export and import tables and code, then the same host checks as on
# Linux under Wine (among them some 4,000 sample rates with the host in every
# floating-point mode), and its renders against the Linux module's, to the
# bit.
test-windows: windows
	$(CMAKE) -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	$(CMAKE) --build $(BUILD) -j $(JOBS) --target morvekvst host_check
	tests/check_windows_dll.sh $(WINBUILD)/morvekvst.dll
	$(WINE_ENV) $(WINE) $(WINBUILD)/host_check.exe $(WINBUILD)/morvekvst.dll $(WINBUILD)/render-windows.raw
	$(BUILD)/host_check $(BUILD)/morvekvst.so $(BUILD)/render-linux.raw
	$(BUILD)/host_check compare $(BUILD)/render-linux.raw $(WINBUILD)/render-windows.raw 0
	$(WINE_ENV) $(WINE) $(WINBUILD)/host_check.exe sweep $(WINBUILD)/morvekvst.dll $(WINBUILD)/sweep-windows.raw
	$(BUILD)/host_check sweep $(BUILD)/morvekvst.so $(BUILD)/sweep-linux.raw
	$(BUILD)/host_check compare $(BUILD)/sweep-linux.raw $(WINBUILD)/sweep-windows.raw 0

# dist/morvek-VERSION-linux-x86_64.tar.gz and dist/morvek-VERSION-windows-x86_64.zip
dist: build windows
	cd $(BUILD) && cpack --config CPackConfig.cmake
	cd $(WINBUILD) && cpack --config CPackConfig.cmake

install: build
	install -d "$(DESTDIR)$(VSTDIR)" "$(DESTDIR)$(BINDIR)"
	install -m 0755 $(BUILD)/morvekvst.so "$(DESTDIR)$(VSTDIR)/morvekvst.so"
	install -m 0755 $(BUILD)/morvek "$(DESTDIR)$(BINDIR)/morvek"
	install -d "$(DESTDIR)$(LV2DIR)/morvek.lv2"
	install -m 0644 $(BUILD)/lv2/morvek.lv2/manifest.ttl $(BUILD)/lv2/morvek.lv2/morvek.ttl "$(DESTDIR)$(LV2DIR)/morvek.lv2/"
	install -m 0755 $(BUILD)/lv2/morvek.lv2/morvek.so "$(DESTDIR)$(LV2DIR)/morvek.lv2/"

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-tsan $(BUILD)-fuzz $(WINBUILD) dist
