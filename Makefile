# Tarvex: top-level entry points.  `make run` and `make test` do all the
# set-up a fresh Debian machine needs (packages, configure, build).

BUILD      ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS       ?= $(shell nproc)

# Debian packages the build, the tests and the test peers need.
DEB_PACKAGES = cmake ninja-build g++ pkg-config libsqlite3-dev \
               googletest libgtest-dev libgmock-dev libbenchmark-dev libfmt-dev \
               libcli11-dev python3 qt6-base-dev iproute2 swaks python3-aiosmtpd nsd strace
DEB_PACKAGES += libopendkim-dev libspf2-dev libopendmarc-dev libssl-dev publicsuffix python3-dkim python3-spf python3-authres python3-dnspython python3-nacl python3-cryptography   # message authentication and its test peers
DEB_PACKAGES += postfix   # the relaying peer of tests/e2e/standards (a private instance)
DEB_PACKAGES += libssl-dev openssl testssl.sh libnet-ssleay-perl libio-socket-ssl-perl libauthen-sasl-perl libdigest-hmac-perl   # TLS: OpenSSL, testssl.sh, swaks's TLS and AUTH
DEB_PACKAGES += dovecot-core dovecot-imapd   # the IMAP server of the mailbox-lock fault test
DEB_PACKAGES += dovecot-pop3d   # the IMAP and POP3 siblings (with the two above)

.PHONY: all deps bench-deps build test crash soak faults run bench bench-smtp bench-scale bench-mailaccess fuzz sanitize install clean

all: build

# Debian packages only the benchmarks need: Postfix is the peer that
# bench/smtp/compare.sh measures Tarvex against, as a private instance.
BENCH_PACKAGES = postfix
BENCH_PACKAGES += python3-matplotlib   # the plots of make bench-scale

# Installs the packages of $(1) that are missing, when we may (root);
# otherwise says what is missing.  Test peers (nsd, postfix) run as private
# instances of the tests, so a policy-rc.d keeps the packages from starting
# the machine's own services; $(2) runs before apt-get (debconf answers).
define install_missing
	@missing=""; for p in $(1); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing:$$missing"; \
	    export DEBIAN_FRONTEND=noninteractive; \
	    $(or $(2),true); \
	    guard=""; if [ ! -e /usr/sbin/policy-rc.d ]; then \
	      printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d; chmod 755 /usr/sbin/policy-rc.d; guard=1; fi; \
	    (apt-get install -y --no-install-recommends $$missing || \
	     (apt-get update && apt-get install -y --no-install-recommends $$missing)) >/dev/null; rc=$$?; \
	    [ -z "$$guard" ] || rm -f /usr/sbin/policy-rc.d; [ $$rc = 0 ] || exit $$rc; \
	  else \
	    echo "missing Debian packages (run as root or install them):$$missing" >&2; exit 1; \
	  fi; \
	fi
endef

# Postfix without a configuration of its own: the tests and benchmarks
# write theirs for their private instances.
POSTFIX_DEBCONF = echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections

deps:
	$(call install_missing,$(DEB_PACKAGES),$(POSTFIX_DEBCONF))

bench-deps: deps
	$(call install_missing,$(BENCH_PACKAGES),$(POSTFIX_DEBCONF))

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The long forms of the crash and soak tests of the whole server
# (tests/e2e/crash, tests/e2e/soak), whose short forms `make test` runs;
# their figures are printed.  TARVEX_CRASH_SEED=N repeats a crash run's kills.
crash: build
	cd $(BUILD) && TARVEX_LONG=1 ctest -V -R '^e2e\.crash$$'

soak: build
	cd $(BUILD) && TARVEX_LONG=1 ctest -V -R '^e2e\.soak$$'

# The long forms of the fault suites (tests/e2e/faults_*), whose short
# forms `make test` runs.
faults: build
	cd $(BUILD) && TARVEX_LONG=1 ctest -V -R '^e2e\.faults'

# The Google Benchmark programs, then the SMTP figures of Tarvex and Postfix
# side by side (bench/smtp/compare.sh, as root for its network namespace;
# BENCH_SMTP_ARGS="--repeat 3" or "--only relay-4k" go to it).
BENCH_SMTP_ARGS ?=

bench: build bench-deps
	bash bench/run.sh $(BUILD)
	bash bench/smtp/compare.sh $(BUILD) $(BENCH_SMTP_ARGS)
	bash bench/mailaccess/compare.sh $(BUILD) $(BENCH_MAILACCESS_ARGS)

# The IMAP sibling against a stock private Dovecot on the same mailbox
# (bench/mailaccess/compare.sh; BENCH_MAILACCESS_ARGS="--rounds 50").
BENCH_MAILACCESS_ARGS ?=

bench-mailaccess: build
	bash bench/mailaccess/compare.sh $(BUILD) $(BENCH_MAILACCESS_ARGS)

bench-smtp: build bench-deps
	bash bench/smtp/compare.sh $(BUILD) $(BENCH_SMTP_ARGS)

# How the cost grows with the work: CSV files and PNG plots in docs/bench/
# (bench/scale/scale.sh; BENCH_SCALE_ARGS="--only startup,idle --scale 0.5"
# go to it).  Fails when a curve that should stay flat does not.
BENCH_SCALE_ARGS ?=

bench-scale: build bench-deps
	bash bench/scale/scale.sh $(BUILD) $(BENCH_SCALE_ARGS)

# libFuzzer runs of every fuzz target, built by clang in a tree of its own
# (the corpora and findings of a run are in $(FUZZ_BUILD)/fuzz):
# FUZZ_SECONDS per target, FUZZ_JOBS targets at once, FUZZ_ONLY a regex of
# target names.  `make test` replays the committed corpora without clang.
FUZZ_BUILD    ?= build-fuzz
FUZZ_SECONDS  ?= 180
FUZZ_JOBS     ?= 4
FUZZ_ONLY     ?= .
FUZZ_PACKAGES  = clang libclang-rt-14-dev

fuzz: deps
	$(call install_missing,$(FUZZ_PACKAGES))
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_FUZZ=ON
	cmake --build $(FUZZ_BUILD) --target tarvex_fuzzers -j $(JOBS)
	bash tests/fuzz/run-fuzzers.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_JOBS) '$(FUZZ_ONLY)'

# The whole test suite built with AddressSanitizer and UndefinedBehavior-
# Sanitizer (SAN_BUILD), then the tests of the network engine, the
# dispatcher and the DNS client with ThreadSanitizer (TSAN_BUILD, the
# folders of TSAN_FOLDERS that exist).  Every report fails its test.  Leaks
# are findings in the unit tests and the corpus replays; the end-to-end
# tests run their programs under strace among others, where LeakSanitizer
# cannot work, so there the leak check is off.
SAN_BUILD    ?= build-asan
TSAN_BUILD   ?= build-tsan
TSAN_FOLDERS ?= core net dns
SAN_ASAN_OPTIONS = halt_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1
SAN_UBSAN_OPTIONS = halt_on_error=1:print_stacktrace=1
SAN_TSAN_OPTIONS = halt_on_error=1:second_deadlock_stack=1
empty :=
space := $(empty) $(empty)
# The folders' unit tests carry the folder's label; their other tests (a
# namespace run, a real name server) are named "<folder>.<what>".
TSAN_REGEX = $(subst $(space),|,$(strip $(TSAN_FOLDERS)))

sanitize: deps
	cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_SANITIZE=address,undefined
	cmake --build $(SAN_BUILD) -j $(JOBS)
	cd $(SAN_BUILD) && ASAN_OPTIONS=$(SAN_ASAN_OPTIONS):detect_leaks=1 UBSAN_OPTIONS=$(SAN_UBSAN_OPTIONS) \
	  ctest --output-on-failure -j $(JOBS) --timeout 900 -E '^e2e\.'
	cd $(SAN_BUILD) && ASAN_OPTIONS=$(SAN_ASAN_OPTIONS):detect_leaks=0 UBSAN_OPTIONS=$(SAN_UBSAN_OPTIONS) \
	  ctest --output-on-failure -j $(JOBS) --timeout 900 -R '^e2e\.'
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_SANITIZE=thread
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS=$(SAN_TSAN_OPTIONS) \
	  ctest --output-on-failure -j $(JOBS) --timeout 900 -L '^($(TSAN_REGEX))$$'
	cd $(TSAN_BUILD) && TSAN_OPTIONS=$(SAN_TSAN_OPTIONS) \
	  ctest --output-on-failure -j $(JOBS) --timeout 900 -R '^($(TSAN_REGEX))\.'

# CMake install of the build into the install root PREFIX: <root>/bin,
# <root>/lib, <root>/help, and the systemd unit written for that root in
# <root>/lib/systemd/system (README: "Running as a service").  DESTDIR, when
# set, is put in front of every path written, as packagers expect.
PREFIX ?= /opt/tarvex

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# `run` makes the demo store when there is none, shows it and runs the server
# in the foreground (port 2525, host "localhost"); Ctrl-C stops it.
run: build
	bash tools/demo.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD) $(SAN_BUILD) $(TSAN_BUILD)
