# Entry points over CMake. `make` builds, `make test` installs what is
# missing and runs every test (plain, address/leak and thread sanitizer
# builds), `make install` puts the module where Linux hosts look.

JOBS   ?= $(shell nproc)
BUILD  ?= build
CMAKE  ?= cmake
CTEST  ?= ctest
# With PREFIX set the module goes to $(PREFIX)/lib/vst, otherwise to ~/.vst.
PREFIX ?=
VSTDIR  = $(if $(PREFIX),$(PREFIX)/lib/vst,$(HOME)/.vst)

.PHONY: all build deps test test-plain test-asan test-tsan install clean

all: build

deps:
	@tools/deps.sh

build:
	$(CMAKE) -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	$(CMAKE) --build $(BUILD) -j $(JOBS)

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

install: build
	install -d "$(DESTDIR)$(VSTDIR)"
	install -m 0755 $(BUILD)/morvekvst.so "$(DESTDIR)$(VSTDIR)/morvekvst.so"

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-tsan
