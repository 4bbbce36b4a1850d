# Kelvo boot image: top-level build.
#   make                 host tools and the image of the bundled test kernel
#   make image KERNEL=f  the image of your own kernel (KERNEL_BSS, IMAGE, ARCH optional)
#   make demo            build the image and boot it in QEMU both ways
#   make test            every test: host unit tests, image checks, QEMU boots, fuzzing
#   make bench           the XZ decoder against liblzma: host speed, host and ARM instructions
SHELL := /bin/bash
.DEFAULT_GOAL := all

ARCH ?= armv7-a
PYTHON := /usr/bin/python3
BUILD := build
HOST_BUILD := $(BUILD)/host
FUZZ_BUILD := $(BUILD)/fuzz
JOBS ?= $(shell nproc)
KELVO_IMAGE := $(BUILD)/bin/kelvo-image

include mk/arm.mk
-include tests/kernel/kernel.mk
-include tests/images.mk

.PHONY: all deps host image demo test test-unit fuzz bench clean test-images

all: deps host image

deps:
	@tools/install-deps.sh

# The host build (tools, unit tests) is CMake's; make only drives it.
# Its output goes to a log, shown when the build fails.
host: deps
	@mkdir -p $(BUILD)
	@cmake -S . -B $(HOST_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@echo "  host build (log: $(BUILD)/host-build.log)"
	@cmake --build $(HOST_BUILD) -j $(JOBS) >$(BUILD)/host-build.log 2>&1 || \
	  { cat $(BUILD)/host-build.log; exit 1; }

KERNEL ?= $(TEST_KERNEL_BIN)
KERNEL_BSS ?=
IMAGE ?= $(BUILD)/kelvo.img

# Not a file rule: the link script itself checks the kernel file, so that a
# missing or empty kernel gets its own clear message.
image: host $(if $(filter $(TEST_KERNEL_BIN),$(KERNEL)),$(TEST_KERNEL_BIN)) arm-objs
	@KELVO_ARM_ASFLAGS="$(ARM_ASFLAGS)" tools/link-image.sh --arch $(ARCH) --kernel "$(KERNEL)" --output "$(IMAGE)" \
	  $(if $(KERNEL_BSS),--bss-size "$(KERNEL_BSS)")

demo: all
	@$(PYTHON) tests/qemu/demo.py --image $(IMAGE)

test: all test-images
	@cd $(HOST_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900
	@$(MAKE) --no-print-directory fuzz

# Every fuzz target, each for a bounded time, with ASan and UBSan.
fuzz: deps
	@CXX=clang++ CC=clang cmake -S . -B $(FUZZ_BUILD) -DKELVO_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@cd $(FUZZ_BUILD) && ctest --output-on-failure -j $(JOBS) -L fuzz

# The boot images of the benchmark carry real ARM code as their kernel: the
# decoder tests' ARM library code and U-Boot's 32-bit ARM build.
BENCH_DIR := $(BUILD)/bench
BENCH_KERNEL := $(BENCH_DIR)/arm-code-kernel.bin
bench: host $(TEST_KERNEL_BIN)
	@mkdir -p $(BENCH_DIR)
	@cat $(HOST_BUILD)/tests/xz/newlib_arm_text.bin /usr/lib/u-boot/qemu_arm/u-boot.bin > $(BENCH_KERNEL)
	@for arch in armv7-a armv5te armv4; do \
	  $(MAKE) --no-print-directory image ARCH=$$arch KERNEL=$(BENCH_KERNEL) IMAGE=$(BENCH_DIR)/boot-$$arch.img \
	    >/dev/null || exit 1; done
	@$(PYTHON) tests/xz/bench/run_bench.py --build $(BUILD) --kernel $(TEST_KERNEL_BIN) --boot-kernel $(BENCH_KERNEL)

clean:
	rm -rf $(BUILD)
