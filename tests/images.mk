# Images the tests boot and read back besides build/kelvo.img, built before
# ctest runs. Each is a full `make image` of its own.
TEST_IMAGE_DIR := $(BUILD)/test-images
SUB_MAKE := $(MAKE) --no-print-directory

test-images: all test-kernel
	@mkdir -p $(TEST_IMAGE_DIR)
	@$(SUB_MAKE) image ARCH=armv5te IMAGE=$(TEST_IMAGE_DIR)/armv5te.img
	@$(SUB_MAKE) image ARCH=armv4 IMAGE=$(TEST_IMAGE_DIR)/armv4.img
	@$(SUB_MAKE) image KERNEL=$(TEST_KERNEL_ELF) IMAGE=$(TEST_IMAGE_DIR)/elf-kernel.img
	@$(SUB_MAKE) image KERNEL_BSS=4096 IMAGE=$(TEST_IMAGE_DIR)/bss-flag.img
	@$(SUB_MAKE) image KERNEL=$(TEST_KERNEL_BIG_BIN) IMAGE=$(TEST_IMAGE_DIR)/big.img


# The division routines alone, in a small program of their own.
DIVIDE_TEST := $(TEST_IMAGE_DIR)/divide-test.bin
test-images: $(DIVIDE_TEST)
$(DIVIDE_TEST): tests/divide/divide_test.S tests/divide/divide_test.ld tests/divide/make_cases.py arm-objs
	@mkdir -p $(TEST_IMAGE_DIR)
	@$(PYTHON) tests/divide/make_cases.py $(TEST_IMAGE_DIR)/divide-cases.S
	@$(CROSS)gcc $(ARM_ASFLAGS) -c tests/divide/divide_test.S -o $(TEST_IMAGE_DIR)/divide-test.o
	@$(CROSS)gcc $(ARM_ASFLAGS) -c $(TEST_IMAGE_DIR)/divide-cases.S -o $(TEST_IMAGE_DIR)/divide-cases.o
	@$(CROSS)ld -nostdlib -static -T tests/divide/divide_test.ld -o $(TEST_IMAGE_DIR)/divide-test.elf \
	  $(TEST_IMAGE_DIR)/divide-test.o $(TEST_IMAGE_DIR)/divide-cases.o \
	  $(ARM_OBJDIR)/lib/divide.S.o $(ARM_OBJDIR)/boot/halt.cpp.o
	@$(CROSS)objcopy -O binary $(TEST_IMAGE_DIR)/divide-test.elf $@

# The graphics tests' UEFI launcher, which carries build/kelvo.img. Remade on
# every run, since the image it carries is remade by `all`.
GOP_LAUNCHER_DIR := $(TEST_IMAGE_DIR)/gop-launcher
GOP_LAUNCHER := $(TEST_IMAGE_DIR)/gop-launcher.efi
test-images: $(GOP_LAUNCHER)
$(GOP_LAUNCHER): all tests/uefi_app/launcher.cpp tests/uefi_app/header.S tests/uefi_app/launcher.ld
	@mkdir -p $(GOP_LAUNCHER_DIR)
	@$(CROSS)g++ $(ARM_CXXFLAGS) -c tests/uefi_app/launcher.cpp \
	  -o $(GOP_LAUNCHER_DIR)/launcher.o
	@$(CROSS)gcc $(ARM_ASFLAGS) -DKELVO_IMAGE_FILE='"$(BUILD)/kelvo.img"' -c tests/uefi_app/header.S \
	  -o $(GOP_LAUNCHER_DIR)/header.o
	@$(CROSS)ld -nostdlib -static --no-undefined -T tests/uefi_app/launcher.ld \
	  -o $(GOP_LAUNCHER_DIR)/launcher.elf $(GOP_LAUNCHER_DIR)/header.o $(GOP_LAUNCHER_DIR)/launcher.o
	@$(CROSS)objcopy -O binary $(GOP_LAUNCHER_DIR)/launcher.elf $@
