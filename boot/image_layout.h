// Offsets into image_layout_words (boot/entry.S): five link addresses, then
// distances from the block itself.
#ifndef KELVO_BOOT_IMAGE_LAYOUT_H
#define KELVO_BOOT_IMAGE_LAYOUT_H

#define LAYOUT_LINK_ADDRESS 0
#define LAYOUT_BSS_START 4
#define LAYOUT_BSS_END 8
#define LAYOUT_GOT_START 12
#define LAYOUT_GOT_END 16
#define LAYOUT_STACK_TOP 20
#define LAYOUT_IMAGE_END 24
#define LAYOUT_INFLATED_SIZE 28
#define LAYOUT_CACHE_THRESHOLD 32

#endif
