# The test kernel (see tests/kernel/README.md), included by the top-level
# Makefile, which defines BUILD and CROSS.
#   build/kernel/test-kernel.bin      raw binary, the main artifact (~3 MiB body)
#   build/kernel/test-kernel-big.bin  the same with a 24 MiB body
#   build/kernel/test-kernel.elf      ELF of the first, with a 0x38F38-byte .bss
TEST_KERNEL_BIN := $(BUILD)/kernel/test-kernel.bin
TEST_KERNEL_BIG_BIN := $(BUILD)/kernel/test-kernel-big.bin
TEST_KERNEL_ELF := $(BUILD)/kernel/test-kernel.elf
TEST_KERNEL_BIG := $(TEST_KERNEL_BIG_BIN)

TEST_KERNEL_BODY_SIZE ?= 0x300000
TEST_KERNEL_BIG_BODY_SIZE ?= 0x1800000
TEST_KERNEL_BSS_SIZE := 0x38F38

TK_SRC := tests/kernel
TK_OUT := $(BUILD)/kernel
TK_PYTHON := /usr/bin/python3
# Runs on every core from ARMv4 on, entered at whatever address it was put:
# plain A32 for ARMv4, pc-relative data (hidden symbols, no jump or switch
# tables of addresses), no run-time library.
TK_CXXFLAGS := -marm -march=armv4 -mfloat-abi=soft -fpic -ffreestanding -nostdlib -std=gnu++17 -O2 \
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit -fno-builtin \
  -fno-tree-loop-distribute-patterns -fno-jump-tables -fno-tree-switch-conversion \
  -fno-zero-initialized-in-bss -fno-common -fno-stack-protector -fno-asynchronous-unwind-tables \
  -fno-unwind-tables -mno-unaligned-access -I. -Wall -Wextra -Werror
TK_ASFLAGS := -marm -march=armv4 -Wa,--fatal-warnings
# The link script takes its base address from KERNEL_LINK_BASE.
TK_LDFLAGS = -nostdlib -nostartfiles -static -Wl,--build-id=none -Wl,--no-warn-rwx-segments \
  -Wl,--defsym=KERNEL_BSS_SIZE=$(TEST_KERNEL_BSS_SIZE) -Wl,--defsym=KERNEL_LINK_BASE=$(1) -Wl,-T,$(TK_SRC)/kernel.ld
# A second link at this address must give the same bytes (position independence).
TK_ALT_BASE := 0x01230000

TK_CXX_SOURCES := $(wildcard $(TK_SRC)/*.cpp)
TK_OBJS := $(TK_OUT)/obj/entry.o $(patsubst $(TK_SRC)/%.cpp,$(TK_OUT)/obj/%.o,$(TK_CXX_SOURCES))
TK_DEPS := $(TK_SRC)/kernel.ld $(TK_SRC)/kernel.mk

.PHONY: test-kernel
test-kernel: $(TEST_KERNEL_BIN) $(TEST_KERNEL_BIG_BIN) $(TEST_KERNEL_ELF)

$(TK_OUT)/obj/%.o: $(TK_SRC)/%.cpp $(TK_SRC)/kernel.mk
	@mkdir -p $(dir $@)
	$(CROSS)g++ $(TK_CXXFLAGS) -MMD -MP -c $< -o $@

$(TK_OUT)/obj/entry.o: $(TK_SRC)/entry.S $(TK_SRC)/kernel.mk
	@mkdir -p $(dir $@)
	$(CROSS)gcc $(TK_ASFLAGS) -c $< -o $@

# The body and the two assembler files that carry it with its CRC-32.
$(TK_OUT)/body.bin $(TK_OUT)/body.S $(TK_OUT)/body-big.S &: $(TK_SRC)/make_body.py $(TK_SRC)/kernel.mk
	@mkdir -p $(TK_OUT)
	$(TK_PYTHON) $(TK_SRC)/make_body.py --cross $(CROSS) --size $(TEST_KERNEL_BODY_SIZE) \
	  --body $(TK_OUT)/body.bin --asm $(TK_OUT)/body.S --asm $(TK_OUT)/body-big.S:$(TEST_KERNEL_BIG_BODY_SIZE)

$(TK_OUT)/obj/body.o: $(TK_OUT)/body.S $(TK_OUT)/body.bin
	@mkdir -p $(dir $@)
	$(CROSS)gcc $(TK_ASFLAGS) -c $< -o $@

$(TK_OUT)/obj/body-big.o: $(TK_OUT)/body-big.S $(TK_OUT)/body.bin
	@mkdir -p $(dir $@)
	$(CROSS)gcc $(TK_ASFLAGS) -c $< -o $@

# Link at 0 and at TK_ALT_BASE, and insist on identical raw bytes.
# $(1): output ELF, $(2): body object.
define tk_link
	$(CROSS)gcc $(call TK_LDFLAGS,0) $(TK_OBJS) $(2) -o $(1)
	$(CROSS)gcc $(call TK_LDFLAGS,$(TK_ALT_BASE)) $(TK_OBJS) $(2) -o $(1).alt
	$(CROSS)objcopy -O binary $(1) $(1).bin
	$(CROSS)objcopy -O binary $(1).alt $(1).alt.bin
	@cmp -s $(1).bin $(1).alt.bin || { echo "$(1): code is not position independent" \
	  "(links at 0 and $(TK_ALT_BASE) differ)" >&2; rm -f $(1) $(1).bin $(1).alt $(1).alt.bin; exit 1; }
	@rm -f $(1).alt $(1).alt.bin
endef

$(TEST_KERNEL_ELF): $(TK_OBJS) $(TK_OUT)/obj/body.o $(TK_DEPS)
	$(call tk_link,$@,$(TK_OUT)/obj/body.o)
	@rm -f $@.bin

# The big variant comes along (order-only), so that whatever builds the main
# kernel (the image, `make test`) leaves all three for the QEMU tests.
$(TEST_KERNEL_BIN): $(TEST_KERNEL_ELF) | $(TEST_KERNEL_BIG_BIN)
	$(CROSS)objcopy -O binary $< $@

$(TK_OUT)/test-kernel-big.elf: $(TK_OBJS) $(TK_OUT)/obj/body-big.o $(TK_DEPS)
	$(call tk_link,$@,$(TK_OUT)/obj/body-big.o)
	@rm -f $@.bin

$(TEST_KERNEL_BIG_BIN): $(TK_OUT)/test-kernel-big.elf
	$(CROSS)objcopy -O binary $< $@

-include $(TK_OBJS:.o=.d)
