// The UEFI boot, one fixed sequence of steps from the processor-state
// record to the hand-over into the boot decompressor. It returns only when a
// step fails while boot services are still there, having released what it
// held; what it installed for the kernel stays installed.
#include "lib/string_routines.h"
#include "stub/boot_flow.h"
#include "stub/boot_tree.h"
#include "stub/command_line.h"
#include "stub/config_table.h"
#include "stub/file_loading.h"
#include "stub/firmware.h"
#include "stub/globals.h"
#include "stub/image_self.h"
#include "stub/initrd.h"
#include "stub/kernel_window.h"
#include "stub/log.h"
#include "stub/memory.h"
#include "stub/processor_state.h"
#include "stub/random_seed.h"
#include "stub/screen_description.h"
#include "stub/secure_boot.h"
#include "stub/tpm_event_log.h"

// Carries a kernel image from firmware entry to the decompressor, with boot_holdings as the record
// of what has been obtained so far. Steps write their results into that record, so stop_boot can
// log a line, release through release_holdings and pass on the status. The kernel window is placed
// before the initrd is loaded because its address sets the initrd's upper limit. A missing screen,
// initrd or memreserve table does not stop the boot. All work that needs boot services has to come
// before build_boot_tree_and_leave_firmware succeeds.
static const EFI_GUID loaded_image_guid = {0x5b1b31a1, 0x9562, 0x11d2,
                                           {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
static const EFI_GUID graphics_output_guid = {0x9042a9de, 0x23dc, 0x4a38,
                                              {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};
static const EFI_GUID properties_table_guid = {0x880aaca3, 0x4adc, 0x4a04,
                                               {0x90, 0x79, 0xb7, 0x47, 0x34, 0x08, 0x25, 0xe5}};
static const EFI_GUID rt_properties_table_guid = {0xeb66918a, 0x7eef, 0x402a,
                                                  {0x84, 0x2e, 0x93, 0x1d, 0x21, 0xc3, 0x8a, 0xe9}};
static const EFI_GUID memreserve_guid = {0x888eb0c6, 0x8ede, 0x4ff5,
                                         {0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2}};

// "dtb=" as the load options carry it.
static const CHAR16 dtb_option[4] = {'d', 't', 'b', '='};

// Read in place from the firmware's table, so field order and widths must stay: the attribute word
// sits at offset 8.
struct properties_table {
  UINT32 Version;
  UINT32 Length;
  UINT64 MemoryProtectionAttribute;
};

// Also the firmware's layout: two 16-bit fields put the service mask at offset 4, unlike the
// 32-bit pair in properties_table.
struct rt_properties_table {
  UINT16 Version;
  UINT16 Length;
  UINT32 RuntimeServicesSupported;
};

struct memreserve_entry {
  UINT32 size;
  UINT32 count;
  UINT64 next;
};

// Bit 7 of RuntimeServicesSupported; a clear bit means the firmware does not offer that call at
// runtime.
static const uint32_t set_virtual_address_map_supported = 0x80;
static const uint32_t every_runtime_service = 0x3FFF;

// What a failure releases; every value is 0 until its step sets it, and a
// release of 0 does nothing.
struct boot_holdings {
  char *command_line;
  screen_description *screen;
  // This pair is filled by place_kernel_window and released as one span.
  uint32_t reserve_addr;
  uint32_t reserve_size;
  uint32_t gathered_tree;
  uint32_t gathered_tree_size;
  // Tells the two sources of gathered_tree apart: true means pages loaded for this boot, which a
  // failure must release; false with a nonzero tree means the firmware's own table, which must be
  // left alone.
  bool tree_from_files;
  uint32_t initrd_address;
  uint32_t initrd_size;
};

// Undoes the steps in reverse order of acquisition. It needs boot services for FreePool, so it
// must not run after they have ended. Note that release_page_span takes the size first, then the
// address.
static void release_holdings(const boot_holdings &held) {
  release_page_span(held.initrd_size, held.initrd_address);
  if (held.tree_from_files)
    release_page_span(held.gathered_tree_size, held.gathered_tree);
  release_page_span(held.reserve_size, held.reserve_addr);
  remove_screen_description_table(held.screen);
  if (held.command_line != nullptr)
    boot_services()->FreePool(held.command_line);
}

// Returns null both when there is no graphics output and when setting it up fails; the caller
// stores the null and boots on without a screen record.
static screen_description *set_up_screen_description() {
  EFI_GUID guid = graphics_output_guid;
  UINTN size = 0;
  // A probe with no buffer: EFI_BUFFER_TOO_SMALL means at least one handle exists and leaves the
  // needed byte count in size, which configure_graphics_output gets below. Any other status means
  // there is nothing to configure.
  if (boot_services()->LocateHandle(ByProtocol, &guid, nullptr, &size, nullptr) != EFI_BUFFER_TOO_SMALL)
    return nullptr;
  screen_description *record = install_screen_description_table();
  if (record == nullptr)
    return nullptr;
  if (configure_graphics_output(record, &guid, size) != EFI_SUCCESS) {
    remove_screen_description_table(record);
    return nullptr;
  }
  return record;
}

// Near the top of the address space the sum saturates rather than wrapping
// to a small limit (which a limit below 0x1000 would even read as none).
uint32_t initrd_address_limit(uint32_t output_address) {
  // Rounds down to 4 MiB, then allows 512 MiB above that. For 0x40208000 the unit is 0x40000000
  // and the limit 0x60000000; for 0xE0000000 the sum would wrap to 0, so the limit becomes
  // 0xFFFFFFFF.
  const uint32_t unit = output_address & ~0x3FFFFFu;
  const uint32_t window = 0x20000000;
  return unit > 0xFFFFFFFFu - window ? 0xFFFFFFFFu : unit + window;
}

// Turns two optional firmware tables into the globals identity_runtime_map and
// virtual_map_disabled, so it has to run before the step that leaves the firmware.
static void read_properties_tables() {
  const auto *properties = static_cast<const properties_table *>(lookup_config_table(properties_table_guid));
  identity_runtime_map = properties != nullptr && (properties->MemoryProtectionAttribute & 1) != 0 ? 1 : 0;

  const auto *rt_properties =
      static_cast<const rt_properties_table *>(lookup_config_table(rt_properties_table_guid));
  // Without the table every service counts as supported, so old firmware keeps its virtual map.
  const uint32_t supported = rt_properties != nullptr
                                 ? rt_properties->RuntimeServicesSupported & every_runtime_service
                                 : every_runtime_service;
  // Sets the flag but never clears it, so a 1 stored earlier survives. A mask of 0x3F7F lacks bit
  // 7 and sets it; 0x3FFF leaves it as it was.
  if ((supported & set_virtual_address_map_supported) == 0)
    virtual_map_disabled = 1;
}

// Publishes an empty reservation list head. Failure is logged and the boot goes on, which is why
// nothing is returned.
static void install_memreserve_entry() {
  memreserve_entry *entry = nullptr;
  if (boot_services()->AllocatePool(EfiLoaderData, sizeof(memreserve_entry), reinterpret_cast<VOID **>(&entry)) !=
      EFI_SUCCESS) {
    log_message("\0013ERROR: Failed to allocate memreserve entry!\n");
    return;
  }
  // Zero size, count and next make a list with no entries and no successor. Once installed, the
  // table points at this pool block, so it must not be freed.
  memset(entry, 0, sizeof *entry);
  EFI_GUID guid = memreserve_guid;
  if (boot_services()->InstallConfigurationTable(&guid, entry) != EFI_SUCCESS)
    log_message("\0013ERROR: Failed to install memreserve config table!\n");
}

// Reads the total size from bytes 4 to 7 of the device tree header, which are big-endian. Going
// byte by byte works for any CPU byte order or alignment: 00 01 20 00 gives 0x12000.
static uint32_t tree_total_size(uint32_t tree) {
  const auto *header = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(tree));
  return (static_cast<uint32_t>(header[4]) << 24) | (static_cast<uint32_t>(header[5]) << 16) |
         (static_cast<uint32_t>(header[6]) << 8) | header[7];
}

static EFI_STATUS stop_boot(const boot_holdings &held, const char *line, EFI_STATUS status) {
  log_message(line);
  release_holdings(held);
  return status;
}

extern "C" EFI_STATUS uefi_boot_flow(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table) {
  system_table_ptr = system_table;
  boot_holdings held = {};

  // Nothing is held yet, so a failure here returns directly instead of through stop_boot.
  EFI_STATUS status = record_processor_state_and_check_lpae();
  if (status != EFI_SUCCESS)
    return status;

  EFI_LOADED_IMAGE_PROTOCOL *loaded_image = nullptr;
  EFI_GUID guid = loaded_image_guid;
  status = boot_services()->HandleProtocol(image_handle, &guid, reinterpret_cast<VOID **>(&loaded_image));
  if (status != EFI_SUCCESS)
    return stop_boot(held, "\0013ERROR: Failed to get loaded image protocol\n", status);

  int32_t command_line_size = 0;
  held.command_line = load_options_to_command_line(loaded_image, &command_line_size);
  if (held.command_line == nullptr)
    return stop_boot(held, "\0013ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n", EFI_OUT_OF_RESOURCES);

  status = apply_command_line_options(held.command_line);
  if (status != EFI_SUCCESS)
    return stop_boot(held, "\0013ERROR: Failed to parse options\n", status);

  log_message("\0016Booting Kelvo Kernel...\n");
  // Where the decompressor's heap will be: above the loaded image, or in the
  // copy this runs in.
  const image_span span = current_image_span();
  // A base other than the one the firmware loaded means uefi_image_entry started this flow inside
  // a copy of the image.
  if (span.base != reinterpret_cast<uintptr_t>(loaded_image->ImageBase))
    log_message("\0017Running from a copy at 0x%08x-0x%08x: the pages above the loaded image are taken\n",
                static_cast<uint32_t>(span.base), heap_pages_end(span));
  else
    log_message("\0017Decompressor heap held at 0x%08x-0x%08x, above the loaded image\n", heap_pages_start(span),
                heap_pages_end(span));

  held.screen = set_up_screen_description();

  uint32_t output_address = 0;
  status = place_kernel_window(&output_address, &held.reserve_addr, &held.reserve_size);
  if (status != EFI_SUCCESS)
    return stop_boot(held, "\0013ERROR: Failed to relocate kernel\n", status);

  install_tpm_event_log_table();

  // Device tree files are read just when the state is known to be off; every other state, an
  // undetermined one included, takes the branch that ignores the option. The option's size is
  // passed in bytes: four CHAR16 without a terminator, 8.
  if (query_secure_boot_state() == secure_boot_state_off) {
    status = load_files_from_option(loaded_image, dtb_option, sizeof dtb_option, 0xFFFFFFFF, 0xFFFFFFFF,
                                    &held.gathered_tree, &held.gathered_tree_size);
    if (status != EFI_SUCCESS)
      return stop_boot(held, "\0013ERROR: Failed to load device tree!\n", status);
    // Success with a zero address means no file was loaded, and the firmware's table is tried
    // next.
    held.tree_from_files = held.gathered_tree != 0;
  } else if (strstr(held.command_line, "dtb=") != nullptr) {
    log_message("\0013ERROR: Ignoring DTB from command line.\n");
  }

  if (held.tree_from_files) {
    log_message("\0016Using DTB from command line\n");
  } else {
    // The tree stays the firmware's, so tree_from_files remains false. If there is none,
    // gathered_tree stays 0 and the tree builder is given a null pointer.
    VOID *firmware_tree = tree_from_firmware_table(&held.gathered_tree_size);
    if (firmware_tree != nullptr) {
      held.gathered_tree = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(firmware_tree));
      log_message("\0016Using DTB from configuration table\n");
    } else {
      log_message("\0016Generating empty DTB\n");
    }
  }

  if (!initrd_disabled) {
    status = load_initrd_from_media_path(loaded_image, &held.initrd_address, &held.initrd_size, 0xFFFFFFFF,
                                         initrd_address_limit(output_address));
    // Unlike a failed device tree load, this is logged and the boot continues.
    if (status != EFI_SUCCESS)
      log_message("\0013ERROR: Failed to load initrd!\n");
  }

  install_random_seed_table();
  read_properties_tables();
  install_memreserve_entry();

  uint32_t new_tree = 0;
  // The point of no return. stop_boot calls boot services, so an error status from here must mean
  // they are still running.
  status = build_boot_tree_and_leave_firmware(
      image_handle, &new_tree, held.initrd_address, held.initrd_size, held.command_line,
      held.gathered_tree != 0 ? reinterpret_cast<VOID *>(static_cast<uintptr_t>(held.gathered_tree)) : nullptr,
      held.gathered_tree_size);
  if (status != EFI_SUCCESS)
    return stop_boot(held, "\0013ERROR: Failed to update FDT and exit boot services\n", status);

  // Boot services are gone: nothing is printed or released from here on.
  record_processor_state_after_exit();
  // Control must not come back: no return statement follows. The size is read from the new tree's
  // own header, since gathered_tree_size describes the input tree.
  entry_from_uefi(output_address, new_tree, tree_total_size(new_tree));
}
