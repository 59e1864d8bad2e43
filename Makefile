# Entry points over CMake. `make` builds the program and the plug-ins (no
# test frameworks needed); `make demo` installs what building needs and
# renders the built-in demo; `make test` installs what is missing and runs
# every test (plain, address/leak and thread sanitizer builds, the fuzz
# targets for a minute each, the Windows module and program under Wine, the aarch64
# build under qemu-user, the Debian packages in clean systems, the web build
# under Node.js and headless Chromium); `make web`, `make bench`, `make bench-web`,
# `make fuzz`, `make windows`, `make arm64`, `make dist`, `make deb`, `make deb-arm64`; `make install` and `make uninstall` through
# CMake's install, honouring PREFIX and DESTDIR.

JOBS   ?= $(shell nproc)
BUILD  ?= build
WINBUILD ?= build-win
ARMBUILD ?= build-arm64
MACBUILD ?= build-macos
WINE   ?= /usr/lib/wine/wine64
MINGW_CXX = x86_64-w64-mingw32-g++-posix
# Wine with a prefix of its own in the build tree, quiet, no runtime
# installers; the prefix made beforehand without a word (tools/wine-prefix.sh,
# which then runs the command that follows it).
WINE_VARS = WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
WINE_ENV = WINEPREFIX=$(abspath $(WINBUILD))/wineprefix $(WINE_VARS) $(CURDIR)/tools/wine-prefix.sh
# The VST 3 SDK's validator for Windows, a development tool beside the
# project (its checks are skipped without it).
VST3_VALIDATOR_EXE ?= $(abspath ../shared/tools/vst3/validator.exe)
# The Windows setup program: NSIS, and SIGN, a command that signs a Windows
# program in place given its path (run on the uninstaller and on the setup
# program; empty: unsigned). Its test installs into a prefix of its own.
MAKENSIS ?= makensis
SIGN ?=
INSTALLER_PREFIX = $(abspath $(WINBUILD))/wineprefix-installer
CMAKE  ?= cmake
CTEST  ?= ctest
# Builds share make's job slots when make runs with -j (as make test runs its
# stages side by side), and take JOBS of their own when it does not; the
# leading + hands the slots on to the build's own make.
BUILD_JOBS = $(if $(findstring jobserver,$(MAKEFLAGS)),,-j $(JOBS))
CMAKE_BUILD = +$(CMAKE) --build
# make install: with PREFIX, the system layout under it ($(PREFIX)/bin,
# $(PREFIX)/lib/vst, $(PREFIX)/lib/lv2, $(PREFIX)/share/...); without, for
# this user: the program in ~/.local/bin, the plug-ins in ~/.vst, ~/.lv2, ~/.vst3 and ~/.clap,
# where hosts look. DESTDIR stages either under another root.
PREFIX ?=
INSTALL_PREFIX = $(if $(PREFIX),$(PREFIX),$(HOME)/.local)
SYSTEM_DIRS = -DMORVEK_VST_DIR=lib/vst -DMORVEK_LV2_DIR=lib/lv2 -DMORVEK_VST3_DIR=lib/vst3 -DMORVEK_CLAP_DIR=lib/clap
USER_DIRS = -DMORVEK_VST_DIR=$(HOME)/.vst -DMORVEK_LV2_DIR=$(HOME)/.lv2 -DMORVEK_VST3_DIR=$(HOME)/.vst3 \
            -DMORVEK_CLAP_DIR=$(HOME)/.clap
# What the last `make install` put in place, as paths on this machine
# (DESTDIR included): CMake's own install_manifest.txt is rewritten by any
# `cmake --install` of the tree, the tests' staged ones among them.
INSTALLED = $(BUILD)/make-install.files

.PHONY: installer test-installer
.PHONY: all arm64 build bench bench-web deb demo dist fuzz fuzz-build web web-files web-dist test-web windows win-libs test test-plain test-asan test-tsan \
        test-windows test-windows-program test-arm64 test-deb deb-arm64 test-deb-arm64 install uninstall clean linux-tests linux-refs \
        binfmt-aarch64

all: build

# The built-in demo through Morvek: build/demo/morvek-demo-{dry,wet}.wav.
demo:
	@tools/deps.sh build
	$(MAKE) build
	mkdir -p $(BUILD)/demo
	$(BUILD)/morvek demo $(BUILD)/demo

# The product alone: the tests and the benchmark build under their own rules.
build:
	$(CMAKE) -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DMORVEK_TESTS=OFF -DMORVEK_BENCH=OFF
	$(CMAKE) --build $(BUILD) -j $(JOBS)

# ns per stereo frame against the plain form and third-party effects, and a
# whole render against a copy by sox.
bench:
	@tools/deps.sh build bench
	$(CMAKE) -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DMORVEK_BENCH=ON
	$(CMAKE) --build $(BUILD) -j $(JOBS)
	$(BUILD)/bench/morvek_bench

# Every stage whose tools are at hand (those that are not are said and left
# out), side by side: each builds in a tree of its own, and those that
# compare with the Linux build wait for it. A stage's output is shown
# whole when it ends.
test:
	@tools/deps.sh build test bench fuzz windows win-libs package arm64 macos macos-check web
	@stages="test-plain test-asan test-tsan fuzz"; \
	 if command -v emcmake >/dev/null && command -v node >/dev/null && command -v chromedriver >/dev/null && \
	   /usr/bin/python3 -c 'import selenium' 2>/dev/null; then stages="$$stages test-web"; \
	 else echo "no emscripten, Node.js, chromedriver or Selenium: the web build is not checked"; fi; \
	 if command -v $(MINGW_CXX) >/dev/null && [ -x $(WINE) ]; then stages="$$stages test-windows test-windows-program"; \
	   if command -v $(MAKENSIS) >/dev/null; then stages="$$stages test-installer"; \
	   else echo "no NSIS: the Windows installer is not checked"; fi; \
	 else echo "no MinGW-w64 or Wine: the Windows modules and installer are not checked"; fi; \
	 if command -v aarch64-linux-gnu-g++ >/dev/null && command -v qemu-aarch64 >/dev/null; then \
	   stages="$$stages test-arm64"; else echo "no aarch64 cross compiler or qemu-user: the ARM64 build is not checked"; fi; \
	 if command -v clang-15 >/dev/null && command -v ld64.lld-15 >/dev/null && command -v qemu-aarch64 >/dev/null; then \
	   stages="$$stages test-macos"; else echo "no clang-15, lld-15 or qemu-user: the macOS bundles are not checked"; fi; \
	 if [ "$$(id -u)" -eq 0 ] && command -v mmdebstrap >/dev/null && command -v lintian >/dev/null; then \
	   stages="$$stages test-deb"; \
	   if command -v aarch64-linux-gnu-g++ >/dev/null && command -v qemu-aarch64 >/dev/null; then \
	     stages="$$stages test-deb-arm64"; else echo "no aarch64 cross compiler or qemu-user: the ARM64 package is not checked"; fi; \
	 else echo "not root, or no mmdebstrap or lintian: the Debian packages are not checked"; fi; \
	 echo "make test: $$stages"; \
	 $(MAKE) -j $(JOBS) --output-sync=target FUZZ_SECONDS=60 $$stages

# The Linux build the plain tests run, which every other platform's renders
# are compared with: configured here only, so that stages side by side never
# configure it at once.
linux-tests:
	$(CMAKE) -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DMORVEK_WERROR=ON -DMORVEK_TESTS=ON -DMORVEK_BENCH=ON
	$(CMAKE_BUILD) $(BUILD) $(BUILD_JOBS)

test-plain: linux-tests
	$(CTEST) --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The Linux modules' renders, once, for the other platforms' to be held to:
# the host check's render, some 4,000 rates with the host in every
# floating-point mode for each of the four formats, 8 rates in six block
# patterns with a decay into silence, and the VST 3 and CLAP renders; and
# the audio files the feature check writes, with their decoded samples.
REFS = $(BUILD)/refs
linux-refs: linux-tests
	mkdir -p $(REFS)
	$(BUILD)/host_check $(BUILD)/morvekvst.so $(REFS)/render.raw
	rm -rf $(REFS)/codecs && mkdir -p $(REFS)/codecs
	$(BUILD)/codec_check roundtrip $(REFS)/codecs > /dev/null
	for f in $(DECODED_ALIKE); do $(BUILD)/codec_check decode $(REFS)/codecs/check.$$f $(REFS)/decoded-$$f.raw || exit 1; done
	$(BUILD)/host_check sweep $(BUILD)/morvekvst.so $(REFS)/sweep.raw
	$(BUILD)/vst3_check sweep $(BUILD)/Morvek.vst3 $(REFS)/sweep-vst3.raw
	$(BUILD)/clap_check sweep $(BUILD)/Morvek.clap $(REFS)/sweep-clap.raw
	$(BUILD)/lv2_check sweep $(BUILD)/lv2/morvek.lv2 $(REFS)/sweep-lv2.raw
	$(BUILD)/host_check blocks $(BUILD)/morvekvst.so $(REFS)/blocks.raw
	$(BUILD)/vst3_check $(BUILD)/Morvek.vst3 $(BUILD)/morvekvst.so $(REFS)/vst3-render.raw
	$(BUILD)/clap_check $(BUILD)/Morvek.clap $(BUILD)/morvekvst.so $(REFS)/clap-render.raw

# Every test with AddressSanitizer, UndefinedBehaviorSanitizer and
# LeakSanitizer over both the module and the tests.
test-asan:
	$(CMAKE) -S . -B $(BUILD)-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVEK_WERROR=ON -DMORVEK_SANITIZE=address
	$(CMAKE_BUILD) $(BUILD)-asan $(BUILD_JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 $(CTEST) --test-dir $(BUILD)-asan --output-on-failure -j $(JOBS)

# Instances on several threads at once, and the program's render threads,
# with ThreadSanitizer: only what those tests run is built.
test-tsan:
	$(CMAKE) -S . -B $(BUILD)-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVEK_WERROR=ON -DMORVEK_SANITIZE=thread
	$(CMAKE_BUILD) $(BUILD)-tsan $(BUILD_JOBS) --target test_threads morvek morvekvst
	TSAN_OPTIONS=halt_on_error=1 $(CTEST) --test-dir $(BUILD)-tsan --output-on-failure -L threads

# libFuzzer targets with AddressSanitizer and UndefinedBehaviorSanitizer
# (clang), each run for FUZZ_SECONDS on every core from its committed seeds;
# a finding fails the run and is written to $(BUILD)-fuzz/findings/.
FUZZ_SECONDS ?= 600
FUZZ_TARGETS = host render

fuzz-build:
	@tools/deps.sh build fuzz
	CC=clang-14 CXX=clang++-14 $(CMAKE) -S . -B $(BUILD)-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DMORVEK_SANITIZE=fuzzer -DMORVEK_TESTS=OFF -DMORVEK_BENCH=OFF
	$(CMAKE_BUILD) $(BUILD)-fuzz $(BUILD_JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))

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

# The web page, build/web/: the chain as a standalone WebAssembly module
# (morvek.wasm) and the page that plays, compares and renders through it,
# built by emscripten in a tree of its own. emcc runs on Node.js, whose own
# module folder Debian keeps in /usr/share/nodejs (a Node.js from elsewhere
# does not look there).
# The page's demo clip (the built-in demo, dry) and measurements (`morvek
# analyze`) come from the native program, which `make web` builds first and
# `make test-web` finds built by the Linux tests' build.
WEBBUILD ?= build-web
# Debian's Python, which has Debian's Selenium (another python3 may come
# first on PATH).
WEB_PYTHON ?= /usr/bin/python3
EMSCRIPTEN_ENV = NODE_PATH=/usr/share/nodejs
web: build
	@tools/deps.sh web
	$(MAKE) web-files

web-files:
	$(EMSCRIPTEN_ENV) emcmake $(CMAKE) -S . -B $(WEBBUILD) -DCMAKE_BUILD_TYPE=Release -DMORVEK_WERROR=ON \
	  -DMORVEK_WEB_TESTS=ON -DMORVEK_WEB_DIR=$(abspath $(BUILD))/web
	+$(EMSCRIPTEN_ENV) $(CMAKE) --build $(WEBBUILD) $(BUILD_JOBS)
	rm -rf $(WEBBUILD)/assets && mkdir -p $(WEBBUILD)/assets
	$(BUILD)/morvek demo --quiet $(WEBBUILD)/assets
	$(BUILD)/morvek analyze --out $(WEBBUILD)/assets/analysis > /dev/null
	cp $(WEBBUILD)/assets/morvek-demo-dry.wav $(BUILD)/web/demo.wav
	rm -rf $(BUILD)/web/analysis && mkdir -p $(BUILD)/web/analysis
	cp $(WEBBUILD)/assets/analysis/summary.txt $(WEBBUILD)/assets/analysis/*.svg $(BUILD)/web/analysis/

# The module called directly under Node.js: its interface at its edges
# (refused rates, frame counts, channels), the host check's render, its
# sweep of some 4,000 rates and its block render (8 rates, six block
# patterns, the decay into silence) against the Linux module's, to the bit;
# the flushing arithmetic against x86's flush-to-zero on values around the
# smallest normal float; the module's watched path against its flushing
# path on signals scaled down into the tiny range; then the page in
# headless Chromium
# (tests/web/check_page.py): the same renders called directly and through
# its worklet, files through it against `morvek render`, its messages, its
# layout (screenshots in $(WEBBUILD)/check) and its keyboard use.
test-web: linux-refs
	@tools/deps.sh web
	$(MAKE) web-files
	mkdir -p $(WEBBUILD)/check
	$(BUILD)/host_check inputs $(WEBBUILD)/check
	node tests/web/interface.mjs $(BUILD)/web/morvek.wasm
	node tests/web/direct.mjs $(BUILD)/web/morvek.wasm $(WEBBUILD)/check $(WEBBUILD)/check
	$(BUILD)/host_check compare $(REFS)/render.raw $(WEBBUILD)/check/render.raw 0
	$(BUILD)/host_check compare $(REFS)/sweep.raw $(WEBBUILD)/check/sweep.raw 0
	$(BUILD)/host_check compare $(REFS)/blocks.raw $(WEBBUILD)/check/blocks.raw 0
	$(BUILD)/flush_probe $(WEBBUILD)/check/flush-native.raw
	node $(WEBBUILD)/flush_probe.js $(WEBBUILD)/check/flush-web.raw
	$(BUILD)/host_check compare $(WEBBUILD)/check/flush-native.raw $(WEBBUILD)/check/flush-web.raw 0
	node tests/web/paths.mjs $(BUILD)/web/morvek.wasm $(WEBBUILD)/bench/morvek-flushing.wasm $(WEBBUILD)/check
	$(WEB_PYTHON) tests/web/check_page.py $(BUILD)/web $(WEBBUILD)/check $(REFS) $(BUILD)

# dist/morvek-VERSION-web.zip: build/web in one folder of that name, named
# only once made.
web-dist: web
	@mkdir -p dist
	@out=$$(cat $(WEBBUILD)/web-zip.path); name=$$(basename "$$out" .zip); rm -f "$$out.part"; \
	 rm -rf $(WEBBUILD)/zip && mkdir -p $(WEBBUILD)/zip && cp -r $(BUILD)/web "$(WEBBUILD)/zip/$$name" && \
	 (cd $(WEBBUILD)/zip && $(CMAKE) -E tar cf "$$out.part" --format=zip "$$name") && mv "$$out.part" "$$out" && \
	 echo "written: $$out" || { rm -f "$$out.part"; exit 1; }

# ns per stereo frame of the WebAssembly 4-lane process in headless
# Chromium (as shipped, every operation flushed, no flush; on music and on
# a decaying tail), beside the native 4-lane path timed in the same run.
bench-web: linux-tests
	@tools/deps.sh web bench
	$(MAKE) web-files
	mkdir -p $(WEBBUILD)/check
	$(BUILD)/host_check inputs $(WEBBUILD)/check
	$(WEB_PYTHON) tests/web/web_bench.py $(BUILD)/web $(WEBBUILD)/check $(WEBBUILD)/bench $(BUILD)/bench/morvek_bench

# The Windows program's static libraries (libsndfile with its codecs,
# FFTW), cross-built from Debian's source packages by tools/win-libs.sh into
# a cache outside the tree, again only when their versions or the
# toolchain's change; their prefix is written to $(WINBUILD)/win-libs.path.
win-libs:
	@tools/deps.sh windows win-libs
	@mkdir -p $(WINBUILD)
	JOBS=$(JOBS) tools/win-libs.sh > $(WINBUILD)/win-libs.path.part && \
	  mv $(WINBUILD)/win-libs.path.part $(WINBUILD)/win-libs.path || { rm -f $(WINBUILD)/win-libs.path.part; exit 1; }

# The Windows x86-64 module, cross-built with MinGW-w64, and the check
# program of the libraries above.
windows: win-libs
	$(CMAKE) -S . -B $(WINBUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	  -DCMAKE_BUILD_TYPE=Release -DMORVEK_WERROR=ON -DMORVEK_WIN_LIBS=$$(cat $(WINBUILD)/win-libs.path)
	$(CMAKE_BUILD) $(WINBUILD) $(BUILD_JOBS)

# Its export and import tables and code (the rate computed in the tuning
# mode only), then the same host checks as on Linux under Wine (among them
# some 4,000 sample rates with the host in every floating-point mode, for
# each of the three formats), and its renders against the Linux module's,
# to the bit. The Windows libraries: their check program imports system
# DLLs only, knows the same formats as the Linux libsndfile, writes and
# reads back each format the program offers, runs FFTW's transforms,
# writes the same files as the Linux build does of the same samples (the
# same bytes, but for the Ogg streams' random serial numbers), and decodes
# the files the Linux build wrote to the Linux library's samples, to the
# bit (the codecs' maths calls made with the accurate maths of
# tools/win-libs/accurate-math.*, as MinGW's are not glibc's).
DECODED_ALIKE = wav aiff flac ogg opus mp3
test-windows: windows linux-refs
	tests/check_windows_dll.sh --program $(WINBUILD)/codec_check.exe
	$(WINE_ENV) $(WINE) $(WINBUILD)/codec_check.exe formats | tr -d '\r' > $(WINBUILD)/formats-windows.txt
	$(BUILD)/codec_check formats | diff -u - $(WINBUILD)/formats-windows.txt
	rm -rf $(WINBUILD)/codecs && mkdir -p $(WINBUILD)/codecs
	$(WINE_ENV) $(WINE) $(WINBUILD)/codec_check.exe roundtrip $(WINBUILD)/codecs
	$(BUILD)/codec_check same $(REFS)/codecs $(WINBUILD)/codecs
	for f in $(DECODED_ALIKE); do \
	  $(WINE_ENV) $(WINE) $(WINBUILD)/codec_check.exe decode $(REFS)/codecs/check.$$f $(WINBUILD)/decoded-$$f.raw && \
	  echo "$$f decoded:" && $(BUILD)/host_check compare $(REFS)/decoded-$$f.raw $(WINBUILD)/decoded-$$f.raw 0 || exit 1; \
	done
	tests/check_windows_dll.sh --program $(WINBUILD)/morvek.exe
	WINE="env $(WINE_ENV) $(WINE)" tests/check_windows_program.sh $(WINBUILD) $(BUILD) $(REFS)
	tests/check_windows_dll.sh $(WINBUILD)/morvekvst.dll
	tests/check_windows_dll.sh $(WINBUILD)/Morvek.vst3/Contents/x86_64-win/Morvek.vst3 GetPluginFactory InitDll ExitDll
	tests/check_windows_dll.sh $(WINBUILD)/Morvek.clap clap_entry
	python3 tests/check_rate_mode.py x86_64-w64-mingw32-objdump src/dsp/fpmode.h $(WINBUILD)/morvekvst.dll \
	  $(WINBUILD)/Morvek.vst3/Contents/x86_64-win/Morvek.vst3 $(WINBUILD)/Morvek.clap
	$(WINE_ENV) $(WINE) $(WINBUILD)/host_check.exe $(WINBUILD)/morvekvst.dll $(WINBUILD)/render-windows.raw
	$(BUILD)/host_check compare $(REFS)/render.raw $(WINBUILD)/render-windows.raw 0
	$(WINE_ENV) $(WINE) $(WINBUILD)/host_check.exe sweep $(WINBUILD)/morvekvst.dll $(WINBUILD)/sweep-windows.raw
	$(BUILD)/host_check compare $(REFS)/sweep.raw $(WINBUILD)/sweep-windows.raw 0
	$(WINE_ENV) $(WINE) $(WINBUILD)/vst3_check.exe sweep $(WINBUILD)/Morvek.vst3 $(WINBUILD)/sweep-vst3-windows.raw
	$(BUILD)/host_check compare $(REFS)/sweep-vst3.raw $(WINBUILD)/sweep-vst3-windows.raw 0
	$(WINE_ENV) $(WINE) $(WINBUILD)/clap_check.exe sweep $(WINBUILD)/Morvek.clap $(WINBUILD)/sweep-clap-windows.raw
	$(BUILD)/host_check compare $(REFS)/sweep-clap.raw $(WINBUILD)/sweep-clap-windows.raw 0
	$(WINE_ENV) $(WINE) $(WINBUILD)/vst3_check.exe $(WINBUILD)/Morvek.vst3 $(WINBUILD)/morvekvst.dll \
	  $(WINBUILD)/vst3-render-windows.raw
	$(BUILD)/host_check compare $(REFS)/vst3-render.raw $(WINBUILD)/vst3-render-windows.raw 0
	$(WINE_ENV) $(WINE) $(WINBUILD)/clap_check.exe $(WINBUILD)/Morvek.clap $(WINBUILD)/morvekvst.dll \
	  $(WINBUILD)/clap-render-windows.raw
	$(BUILD)/host_check compare $(REFS)/clap-render.raw $(WINBUILD)/clap-render-windows.raw 0
	WINE="env $(WINE_ENV) $(WINE)" tests/check_vst3_validator.sh $(VST3_VALIDATOR_EXE) $(WINBUILD)/Morvek.vst3; \
	  status=$$?; [ $$status -eq 0 ] || [ $$status -eq 77 ]
	WINE="env $(WINE_ENV) $(WINE)" tests/check_vst3_validator.sh $(VST3_VALIDATOR_EXE) $(WINBUILD)/Morvek.vst3 -e; \
	  status=$$?; [ $$status -eq 0 ] || [ $$status -eq 77 ]
	WINE="env $(WINE_ENV) $(WINE)" tests/check_vst3_validator.sh $(VST3_VALIDATOR_EXE) $(WINBUILD)/Morvek.vst3 -l; \
	  status=$$?; [ $$status -eq 0 ] || [ $$status -eq 77 ]

# The program's tests against the Windows program, morvek.exe, under Wine:
# tests/test_cli.cpp built natively for it, in a tree of its own that holds
# those alone, starting Wine on the program and on the fixture modules built
# as DLLs, in a Wine prefix of their own beside the one above (the tests
# start and end its server, which the prefix's other users would share).
WINE_TESTS = $(BUILD)-wine
test-windows-program: windows
	@tools/deps.sh build test
	$(CMAKE_BUILD) $(WINBUILD) $(BUILD_JOBS) --target windows_fixtures
	$(CMAKE) -S . -B $(WINE_TESTS) -DCMAKE_BUILD_TYPE=Release -DMORVEK_WERROR=ON -DMORVEK_BENCH=OFF \
	  -DMORVEK_WINDOWS_TREE=$(abspath $(WINBUILD)) -DMORVEK_WINE=$(WINE) '-DMORVEK_WINE_VARS=$(WINE_VARS)'
	$(CMAKE_BUILD) $(WINE_TESTS) $(BUILD_JOBS) --target test_cli_windows
	$(CTEST) --test-dir $(WINE_TESTS) --output-on-failure -j $(JOBS)

# dist/morvek-VERSION-linux-x86_64.tar.gz, dist/morvek-VERSION-linux-aarch64.tar.gz
# and dist/morvek-VERSION-windows-x86_64.zip, each one flat folder, from a
# build of its own in that layout (and dist/morvek-VERSION-web.zip, the web
# page, from make web's),
# build of its own in that layout; beside them the Windows setup program, the
# macOS archive and the Debian packages.
dist: windows installer macos deb deb-arm64 web-dist
	@tools/deps.sh build
	$(CMAKE) -S . -B $(BUILD)-dist -DCMAKE_BUILD_TYPE=Release -DMORVEK_TESTS=OFF -DMORVEK_BENCH=OFF \
	  -DMORVEK_FLAT_LAYOUT=ON
	$(CMAKE) --build $(BUILD)-dist -j $(JOBS)
	cd $(BUILD)-dist && cpack --config CPackConfig.cmake
	cd $(WINBUILD) && cpack --config CPackConfig.cmake
	@tools/deps.sh arm64
	$(CMAKE) -S . -B $(ARMBUILD)-dist -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
	  -DCMAKE_BUILD_TYPE=Release -DMORVEK_TESTS=OFF -DMORVEK_BENCH=OFF -DMORVEK_FLAT_LAYOUT=ON
	$(CMAKE) --build $(ARMBUILD)-dist -j $(JOBS)
	cd $(ARMBUILD)-dist && cpack --config CPackConfig.cmake
	platform/macos/universal.sh $(MACBUILD) dist

# dist/Morvek-VERSION-windows-x86_64-setup.exe: the Windows build's plug-ins
# in one setup program, made with NSIS under a name of its own and named
# only once made (and signed, with SIGN).
installer: windows
	@mkdir -p dist
	@out=$$(cat $(WINBUILD)/installer/setup.path); rm -f "$$out.part"; \
	 set -x; $(MAKENSIS) -V2 -WX -NOCD $(if $(SIGN),"-DMORVEK_SIGN=$(SIGN)") "-DMORVEK_OUTFILE=$$out.part" \
	   $(WINBUILD)/installer/setup.nsi && mv "$$out.part" "$$out" || { rm -f "$$out.part"; exit 1; }

# The setup program under Wine, in a prefix made afresh: silent installs,
# switches, repairs, an upgrade, a file in use, a per-user install and the
# uninstalls; the installed plug-ins through the host checks and the VST 3
# SDK's validator.
test-installer: installer linux-tests
	$(WINE_VARS) WINEPREFIX=$(INSTALLER_PREFIX) WINE=$(WINE) MAKENSIS=$(MAKENSIS) tests/check_installer.sh \
	  $$(cat $(WINBUILD)/installer/setup.path) $(WINBUILD) $(BUILD) $(VST3_VALIDATOR_EXE)

# Linux on aarch64, cross-built: the plug-ins, the program and the tests.
arm64:
	@tools/deps.sh arm64
	$(CMAKE) -S . -B $(ARMBUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
	  -DCMAKE_BUILD_TYPE=Release -DMORVEK_WERROR=ON -DMORVEK_BENCH=OFF
	$(CMAKE_BUILD) $(ARMBUILD) $(BUILD_JOBS)

# Its tests under qemu-user but the live ones (the aarch64 JACK library
# under qemu crashes joining this machine's server: the two architectures'
# libraries cannot share its state), then its renders against the x86-64 module's, to
# the bit: the host check's render, some 4,000 rates with the host in every
# floating-point mode for each of the four formats, and 8 rates in six block
# patterns with a decay into silence. Programs the tests start run through
# the kernel's entry for aarch64 binaries, made here where missing (as
# root); without it only the tests that start no program run.
# The kernel's entry for aarch64 programs (they then run through
# qemu-user), made where missing, as root; it stays until the machine
# restarts.
binfmt-aarch64:
	@entry=/proc/sys/fs/binfmt_misc; \
	 if [ ! -e $$entry/qemu-aarch64 ] && [ "$$(id -u)" -eq 0 ]; then \
	   { [ -e $$entry/register ] || mount -t binfmt_misc binfmt_misc $$entry; } && \
	   cat /usr/lib/binfmt.d/qemu-aarch64.conf > $$entry/register; \
	 fi 2>/dev/null; true

test-arm64: arm64 linux-refs binfmt-aarch64
	@entry=/proc/sys/fs/binfmt_misc; \
	 echo "the live tests are left out: an aarch64 JACK client under qemu-user cannot join this machine's server"; \
	 if [ -e $$entry/qemu-aarch64 ]; then $(CTEST) --test-dir $(ARMBUILD) --output-on-failure -j $(JOBS) -LE live; \
	 else echo "aarch64 programs cannot be started here (no binfmt_misc entry): only the tests that start none run"; \
	   $(CTEST) --test-dir $(ARMBUILD) --output-on-failure -j $(JOBS) -LE 'cli|lv2|ardour|threads|live'; fi
	qemu-aarch64 $(ARMBUILD)/host_check $(ARMBUILD)/morvekvst.so $(ARMBUILD)/render-arm64.raw
	$(BUILD)/host_check compare $(REFS)/render.raw $(ARMBUILD)/render-arm64.raw 0
	qemu-aarch64 $(ARMBUILD)/host_check sweep $(ARMBUILD)/morvekvst.so $(ARMBUILD)/sweep-arm64.raw
	$(BUILD)/host_check compare $(REFS)/sweep.raw $(ARMBUILD)/sweep-arm64.raw 0
	qemu-aarch64 $(ARMBUILD)/vst3_check sweep $(ARMBUILD)/Morvek.vst3 $(ARMBUILD)/sweep-vst3-arm64.raw
	$(BUILD)/host_check compare $(REFS)/sweep-vst3.raw $(ARMBUILD)/sweep-vst3-arm64.raw 0
	qemu-aarch64 $(ARMBUILD)/clap_check sweep $(ARMBUILD)/Morvek.clap $(ARMBUILD)/sweep-clap-arm64.raw
	$(BUILD)/host_check compare $(REFS)/sweep-clap.raw $(ARMBUILD)/sweep-clap-arm64.raw 0
	qemu-aarch64 $(ARMBUILD)/lv2_check sweep $(ARMBUILD)/lv2/morvek.lv2 $(ARMBUILD)/sweep-lv2-arm64.raw
	$(BUILD)/host_check compare $(REFS)/sweep-lv2.raw $(ARMBUILD)/sweep-lv2-arm64.raw 0
	qemu-aarch64 $(ARMBUILD)/host_check blocks $(ARMBUILD)/morvekvst.so $(ARMBUILD)/blocks-arm64.raw
	$(BUILD)/host_check compare $(REFS)/blocks.raw $(ARMBUILD)/blocks-arm64.raw 0

# The macOS bundles, universal (x86_64 and arm64 slices), cross-built with
# clang and lld against the project's own sysroot, one build per slice:
# $(MACBUILD)/Morvek.vst3, Morvek.clap and Morvek.vst.
.PHONY: macos test-macos
macos:
	@tools/deps.sh macos
	+for arch in x86_64 arm64; do \
	  $(CMAKE) -S . -B $(MACBUILD)/$$arch -DCMAKE_TOOLCHAIN_FILE=cmake/macos-$$arch.cmake \
	    -DCMAKE_BUILD_TYPE=Release -DMORVEK_WERROR=ON && \
	  $(CMAKE) --build $(MACBUILD)/$$arch $(BUILD_JOBS) || exit 1; \
	done
	platform/macos/universal.sh $(MACBUILD)

# Their structure, signatures and code read from Linux, then the host checks
# over the tests' own Mach-O loader on each slice (x86_64 natively and as a
# processor without AVX under qemu, arm64 under qemu-aarch64, built
# statically), every render against the Linux modules', to the bit.
MACHO_CHECKS = -DMORVEK_TESTS=OFF -DMORVEK_HOST=OFF -DMORVEK_BENCH=OFF -DMORVEK_MACHO_CHECKS=ON
MACHO_TARGETS = host_check_macho vst3_check_macho clap_check_macho
test-macos: macos linux-tests
	@tools/deps.sh build macos-check
	$(CMAKE) -S . -B $(MACBUILD)/checks-x86_64 -DCMAKE_BUILD_TYPE=Release -DMORVEK_WERROR=ON $(MACHO_CHECKS)
	$(CMAKE_BUILD) $(MACBUILD)/checks-x86_64 $(BUILD_JOBS) --target $(MACHO_TARGETS) macho_check macho_block_path
	$(CMAKE) -S . -B $(MACBUILD)/checks-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
	  -DCMAKE_BUILD_TYPE=Release -DMORVEK_WERROR=ON $(MACHO_CHECKS)
	$(CMAKE_BUILD) $(MACBUILD)/checks-arm64 $(BUILD_JOBS) --target $(MACHO_TARGETS)
	tests/macho/check_macos.sh $(MACBUILD) $(BUILD)

# dist/morvek_VERSION_amd64.deb and dist/morvek_VERSION_arm64.deb (from the
# aarch64 cross build), each built from a staged install into /usr and
# checked by lintian.
DEB_CONFIG = -DCMAKE_BUILD_TYPE=Release -DMORVEK_TESTS=OFF -DMORVEK_BENCH=OFF $(SYSTEM_DIRS) \
  -DCMAKE_CXX_FLAGS=-D_FORTIFY_SOURCE=2 \
  "-DCMAKE_EXE_LINKER_FLAGS=-Wl,-z,relro,-z,now" "-DCMAKE_MODULE_LINKER_FLAGS=-Wl,-z,relro,-z,now"
deb:
	@tools/deps.sh build package
	$(CMAKE) -S . -B $(BUILD)-deb $(DEB_CONFIG)
	$(CMAKE_BUILD) $(BUILD)-deb $(BUILD_JOBS)
	tools/make-deb.sh $(BUILD)-deb dist

deb-arm64:
	@tools/deps.sh arm64 package
	$(CMAKE) -S . -B $(ARMBUILD)-deb -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake $(DEB_CONFIG)
	$(CMAKE_BUILD) $(ARMBUILD)-deb $(BUILD_JOBS)
	tools/make-deb.sh $(ARMBUILD)-deb dist

# Each package installed with apt into a clean Debian 12 system of its
# architecture made for the purpose (while the package builds, with -j),
# used there, and purged (as root). The arm64 one runs under qemu-user, its
# render compared with the x86-64 build tree's. The clean systems are kept
# in DEB_ROOT_CACHE for a week (empty: none kept): made anew, the arm64 one
# takes a minute and a half.
DEB_ROOT_CACHE ?= /var/cache/morvek-tests
.PHONY: deb-root deb-root-arm64
deb-root:
	tests/make_deb_root.sh $$(dpkg --print-architecture) $(BUILD)-deb/root $(DEB_ROOT_CACHE)
deb-root-arm64:
	tests/make_deb_root.sh arm64 $(ARMBUILD)-deb/root $(DEB_ROOT_CACHE)

test-deb: deb deb-root
	tests/check_deb.sh $$(cat $(BUILD)-deb/package.path) $(BUILD)-deb/root $(BUILD)-deb/morvek

test-deb-arm64: deb-arm64 deb-root-arm64 linux-tests binfmt-aarch64
	tests/check_deb.sh $$(cat $(ARMBUILD)-deb/package.path) $(ARMBUILD)-deb/root $(BUILD)/morvek

# The per-user folders are given to CMake for this install only and the
# system layout is set back after it, so that a later
# `cmake --install build --prefix /usr` puts nothing in a home folder.
install: build
	$(CMAKE) -S . -B $(BUILD) $(if $(PREFIX),$(SYSTEM_DIRS),$(USER_DIRS)) > /dev/null
	DESTDIR="$(DESTDIR)" $(CMAKE) --install $(BUILD) --prefix "$(INSTALL_PREFIX)"; status=$$?; \
	 $(if $(PREFIX),,$(CMAKE) -S . -B $(BUILD) $(SYSTEM_DIRS) > /dev/null || status=1;) \
	 [ $$status -eq 0 ] && sed 's|^|$(DESTDIR)|' $(BUILD)/install_manifest.txt > $(INSTALLED)
	@bin="$(INSTALL_PREFIX)/bin"; [ -n "$(DESTDIR)" ] || case ":$$PATH:" in *":$$bin:"*|*":$$bin/:"*) ;; \
	 *) echo "note: $$bin is not on PATH: add it to PATH$(if $(PREFIX),, (Debian's ~/.profile adds it at the next login)), or run $$bin/morvek";; esac

# Removes what the last `make install` from this build tree put in place,
# and the folders that only Morvek's files made; run again, it finds
# nothing to remove and says so.
uninstall:
	@test -f $(INSTALLED) || { echo "nothing to remove: no make install from $(BUILD) is in place"; exit 0; }; \
	 xargs -r -d '\n' rm -f -- < $(INSTALLED) && \
	 xargs -d '\n' -n 1 dirname < $(INSTALLED) | sort -u | \
	   grep -E '/(morvek\.lv2|Morvek\.vst3/Contents/[^/]*|doc/morvek)$$' | \
	   while read -r d; do [ ! -d "$$d" ] || rmdir --ignore-fail-on-non-empty -- "$$d"; done && \
	 sed -n 's|/Contents/[^/]*/[^/]*$$||p' $(INSTALLED) | sort -u | \
	   while read -r b; do rmdir "$$b/Contents" "$$b" 2>/dev/null || true; done && \
	 echo "removed the $$(wc -l < $(INSTALLED)) files of the last make install" && rm -f $(INSTALLED)

# The build folders; dist/, where the packages and archives are, stays.
clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-tsan $(BUILD)-fuzz $(BUILD)-dist $(BUILD)-deb $(WINE_TESTS) $(WINBUILD) \
	  $(ARMBUILD) $(ARMBUILD)-dist $(ARMBUILD)-deb $(MACBUILD) $(WEBBUILD)
