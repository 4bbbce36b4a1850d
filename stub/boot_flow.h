// Rules of the UEFI boot flow that tests reach directly.
#ifndef KELVO_STUB_BOOT_FLOW_H
#define KELVO_STUB_BOOT_FLOW_H

#include <stdint.h>

// The initial RAM disk must end at or below this address: 512 MiB above
// the output address's 4 MiB unit, saturated at the top of the 32-bit range.
uint32_t initrd_address_limit(uint32_t output_address);

#endif
