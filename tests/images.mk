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

