# Entry points over CMake. `make` builds, `make test` installs what is
# missing and runs every test (plain, address/leak and thread sanitizer
# builds), `make demo` renders the built-in demo, `make install` puts the
# module where Linux hosts look and the program beside it.

JOBS   ?= $(shell nproc)
BUILD  ?= build
CMAKE  ?= cmake
CTEST  ?= ctest
# With PREFIX set the module goes to $(PREFIX)/lib/vst, otherwise to ~/.vst.
PREFIX ?=
VSTDIR  = $(if $(PREFIX),$(PREFIX)/lib/vst,$(HOME)/.vst)

.PHONY: all build bench deps demo test test-plain test-asan test-tsan install clean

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

# The program goes to $(PREFIX)/bin, or ~/.local/bin without PREFIX; it finds
# the module in ../lib/vst or ~/.vst.
BINDIR  = $(if $(PREFIX),$(PREFIX)/bin,$(HOME)/.local/bin)

install: build
	install -d "$(DESTDIR)$(VSTDIR)" "$(DESTDIR)$(BINDIR)"
	install -m 0755 $(BUILD)/morvekvst.so "$(DESTDIR)$(VSTDIR)/morvekvst.so"
	install -m 0755 $(BUILD)/morvek "$(DESTDIR)$(BINDIR)/morvek"

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-tsan
