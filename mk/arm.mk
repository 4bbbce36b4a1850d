# Cross build of the image's code for one -march (ARCH), into build/arm/<ARCH>.
CROSS := arm-none-eabi-
ARM_OBJDIR := $(BUILD)/arm/$(ARCH)

# Position-independent A32 code that reaches its data pc-relative: every
# symbol is hidden (lib/visibility.h), nothing is unwound, nothing is
# constructed, and no access may be unaligned because much of it runs with the
# MMU off, where ARMv7 treats all memory as strongly ordered.
ARM_COMMON := -marm -march=$(ARCH) -mfloat-abi=soft -fpic -ffreestanding -nostdlib \
  -fno-common -fno-strict-aliasing -fno-stack-protector -fno-asynchronous-unwind-tables -fno-unwind-tables \
  -mno-unaligned-access -include lib/visibility.h -I. -Wall -Wextra
ARM_CXXFLAGS := $(ARM_COMMON) -std=gnu++17 -O2 -fno-exceptions -fno-rtti -fno-threadsafe-statics \
  -fno-use-cxa-atexit -fno-builtin -fno-tree-loop-distribute-patterns -fno-delete-null-pointer-checks \
  -DKELVO_ARM=1
ARM_ASFLAGS := $(ARM_COMMON) -DKELVO_ARM=1 -D__ASSEMBLY__

# Every source of the image but the two that depend on the kernel being packed.
ARM_PER_IMAGE := boot/packed_kernel.S image/size_tag_table.S
ARM_SOURCES := $(filter-out $(ARM_PER_IMAGE) %_host.cpp, \
  $(wildcard image/*.S boot/*.S boot/*.cpp stub/*.S stub/*.cpp lib/*.S lib/*.cpp lib/fdt/*.cpp lib/xz/*.cpp))
ARM_OBJS := $(patsubst %,$(ARM_OBJDIR)/%.o,$(ARM_SOURCES))

.PHONY: arm-objs
arm-objs: $(ARM_OBJDIR)/objects.list

$(ARM_OBJDIR)/objects.list: $(ARM_OBJS) mk/arm.mk
	@printf '%s\n' $(ARM_OBJS) > $@

$(ARM_OBJDIR)/%.cpp.o: %.cpp
	@mkdir -p $(dir $@)
	@echo "  $(ARCH)  $<"
	@$(CROSS)g++ $(ARM_CXXFLAGS) -MMD -MP -c $< -o $@

$(ARM_OBJDIR)/%.S.o: %.S
	@mkdir -p $(dir $@)
	@echo "  $(ARCH)  $<"
	@$(CROSS)gcc $(ARM_ASFLAGS) -MMD -MP -c $< -o $@

-include $(ARM_OBJS:.o=.d)
