// A fake UEFI firmware for host tests of the EFI stub: one in-memory system
// table with boot services, ConOut and ConIn, and configuration tables,
// whose answers each test sets and which records every call.
//
// Everything the stub is handed lives in an arena mapped at a fixed address
// below 4 GiB (0x40000000-0x5FFFFFFF), so that the stub's 32-bit addresses
// are real pointers on the host:
//   0x40000000-0x4FFFFFFF  RAM described by the default memory map; pages
//                          requested with AllocateAddress land here
//   0x50000000-0x5BFFFFFF  pages of AllocateAnyPages and AllocateMaxAddress
//   0x5C000000-0x5C3FFFFF  the firmware's own tables and test data
//   0x5C400000-0x5FFFFFFF  pool memory
// A test's memory map may describe other addresses too; pages taken there
// are bookkeeping only and must not be touched.
//
// Pool blocks are filled with 0xCC and followed by guard bytes that FreePool
// and fake_check_guards() verify; freed blocks are never reused before the
// next reset. Under AddressSanitizer guards, freed blocks and unused pool
// memory are poisoned as well. Misuse by the stub (a free of something not
// allocated, a damaged guard, a closed event used again) is recorded in
// `faults`, which the test fixture expects empty.
#ifndef KELVO_TESTS_STUB_FAKE_FIRMWARE_H
#define KELVO_TESTS_STUB_FAKE_FIRMWARE_H

#include "stub/uefi.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

enum class fake_service : uint32_t {
  AllocatePages,
  FreePages,
  GetMemoryMap,
  AllocatePool,
  FreePool,
  CreateEvent,
  SetTimer,
  WaitForEvent,
  CloseEvent,
  Stall,
  InstallConfigurationTable,
  OutputString,
  ReadKeyStroke,
  HandleProtocol,
  LocateHandle,
  LocateDevicePath,
  LocateProtocol,
  DisconnectController,
  ExitBootServices,
  GetVariable,
  SetVirtualAddressMap,
  any, // in failure rules: every service
};

const char *fake_service_name(fake_service service);

// One recorded call. The arguments, by service:
//   AllocatePages: allocation type, memory type, pages, the address asked for
//                  (the limit or the place; 0 for any); result: the address
//   FreePages: address, pages
//   GetMemoryMap: the size offered, the size returned, the key returned
//   AllocatePool: memory type, size; result: the address
//   FreePool: address
//   CreateEvent: type, notify level; SetTimer: timer type, trigger time
//   WaitForEvent: number of events, index returned; CloseEvent: -
//   Stall: microseconds; InstallConfigurationTable: table address
//   OutputString, ReadKeyStroke: -
//   HandleProtocol: handle, GUID's Data1; LocateProtocol: GUID's Data1
//   LocateHandle: search type, GUID's Data1, the size offered, the size returned
//   LocateDevicePath: GUID's Data1; result: the handle found
//   DisconnectController: controller, driver image, child
//   ExitBootServices: image handle, map key
//   GetVariable: the size offered, the size returned, attributes asked (0/1)
//   SetVirtualAddressMap: map size, descriptor size, descriptor version
struct fake_call {
  uint32_t number; // 1-based, over all calls since the reset
  fake_service service;
  uint64_t arguments[4];
  uint64_t result;
  EFI_STATUS status;
  bool injected; // the status came from a failure rule
};

struct fake_region {
  UINT32 type;
  uint64_t physical_start;
  uint64_t pages;
  uint64_t attribute = 0;
  uint64_t virtual_start = 0;
};

struct fake_pool_block {
  uintptr_t address;
  UINTN size;
  EFI_MEMORY_TYPE type;
  bool live;
};

struct fake_page_range {
  uint64_t address;
  uint64_t pages;
  EFI_MEMORY_TYPE type;
};

// The nth matching call from the rule's creation on (1-based) and, with
// `times` 0, every matching call after it, answer `status` without effect.
struct fake_failure_rule {
  fake_service service;
  uint32_t calls_to_pass;
  EFI_STATUS status;
  uint32_t times; // 0: for ever
};

// One protocol interface on a handle, as the firmware's handle database
// holds it; handles are addresses in the firmware's zone.
struct fake_protocol_entry {
  EFI_HANDLE handle;
  EFI_GUID guid;
  void *interface;
};

struct fake_variable {
  std::u16string name;
  EFI_GUID guid;
  UINT32 attributes;
  std::vector<uint8_t> data;
};

// What SetVirtualAddressMap was handed, copied at the call.
struct fake_virtual_map_call {
  UINTN map_size;
  UINTN descriptor_size;
  UINT32 descriptor_version;
  std::vector<uint8_t> descriptors;
};

struct fake_key {
  EFI_INPUT_KEY key;
  uint64_t arrival_us; // on the fake clock, which only Stall and waits advance
};

struct fake_event {
  UINT32 type;
  bool is_key_event; // ConIn's WaitForKey
  bool closed;
  bool timer_set;
  UINT32 timer_type;
  uint64_t trigger_time; // in 100 ns units, as set
  uint64_t due_us;
};

using fake_memory_map_hook = std::function<bool(UINTN *map_size, EFI_MEMORY_DESCRIPTOR *map,
                                                UINTN *map_key, UINTN *descriptor_size,
                                                UINT32 *descriptor_version, EFI_STATUS *status)>;

struct fake_firmware_state {
  // What the stub sees, inside the arena.
  EFI_SYSTEM_TABLE *system_table;
  EFI_BOOT_SERVICES *boot_services;
  EFI_RUNTIME_SERVICES *runtime_services;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *con_out;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *con_in;

  // Behaviour, set by the test.
  std::vector<fake_region> memory_map;
  UINTN descriptor_size = 40;
  UINT32 descriptor_version = 1;
  UINTN map_key = 0x100; // changes with every allocation and release
  // Answers GetMemoryMap in place of the map above when it returns true.
  fake_memory_map_hook memory_map_hook;
  // Places that AllocateAddress refuses (EFI_NOT_FOUND) although free.
  std::vector<uint64_t> refused_page_addresses;
  std::deque<fake_key> keys;
  EFI_STATUS output_status = EFI_SUCCESS;
  std::vector<fake_failure_rule> failures;
  std::vector<fake_protocol_entry> protocols;
  std::vector<fake_variable> variables;
  EFI_HANDLE image_handle = nullptr; // ExitBootServices expects this handle
  // Called inside a successful SetVirtualAddressMap, as a firmware converts
  // its own pointers then.
  std::function<void(const EFI_MEMORY_DESCRIPTOR *map, UINTN size, UINTN descriptor_size)>
      virtual_map_hook;

  // Records.
  std::vector<fake_call> calls;
  std::vector<std::u16string> console; // each OutputString text
  std::vector<fake_pool_block> pool_blocks;
  std::vector<fake_page_range> live_pages;
  std::deque<fake_event> events;
  std::vector<std::string> faults;
  std::vector<EFI_HANDLE> disconnected; // DisconnectController's controllers, in order
  std::vector<fake_virtual_map_call> virtual_map_calls;
  bool boot_services_exited = false;    // after a successful ExitBootServices
  uint64_t now_us = 0;
  uint32_t injected_failures = 0;
};

// A fresh firmware: default memory map, no configuration table, no key, no
// rule, empty records; system_table_ptr and the stub's other globals are
// set to their load values with the fake's system table.
fake_firmware_state &fake_firmware_reset();
fake_firmware_state &fake_firmware();

// Failure rules.
void fake_fail_call(fake_service service, uint32_t nth, EFI_STATUS status, uint32_t times = 1);
void fake_fail_nth_call(uint32_t nth, EFI_STATUS status);
// Runs `run` with the n-th firmware call failing, for n = 1, 2, ... until a
// run makes fewer than n calls; `setup` prepares a fresh firmware before each
// run (it should call fake_firmware_reset). Returns the number of runs in
// which a call failed.
uint32_t fake_failure_sweep(EFI_STATUS status, const std::function<void()> &setup,
                            const std::function<void(uint32_t nth)> &run);

// Queries over the records.
const fake_call *fake_injected_call(); // the first call a rule answered, or null
std::vector<fake_call> fake_calls_of(fake_service service);
size_t fake_count_calls(fake_service service);
std::vector<fake_pool_block> fake_live_pool_blocks();
uint64_t fake_live_page_total();
size_t fake_live_event_count(); // events the stub created and has not closed
std::u16string fake_console_units();   // every OutputString text, in order
std::string fake_console_text();       // the same as UTF-8
bool fake_check_guards();              // records a fault for each damaged guard

// Set-up helpers.
void fake_set_memory_map(const std::vector<fake_region> &regions, UINTN descriptor_size = 40);
void fake_add_config_table(const EFI_GUID &guid, void *table);
void fake_remove_con_in();
void fake_press_key(CHAR16 character, UINT16 scan_code = 0, uint64_t arrival_us = 0);
// Memory below 4 GiB for test data, not counted as firmware allocations.
void *fake_low_alloc(size_t size);
// A copy of bytes whose end abuts an inaccessible page, so that any read
// past them faults; valid until the next reset.
void *fake_guarded_copy(const void *bytes, size_t size);
void fake_remove_con_out();

// The handle database. A null handle makes a new one; returns the handle.
EFI_HANDLE fake_new_handle();
EFI_HANDLE fake_install_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface);
void fake_uninstall_protocol(EFI_HANDLE handle, const EFI_GUID &guid);
// A device path in firmware memory from its nodes (each Type, SubType and
// data); the end node is added.
struct fake_device_path_node {
  UINT8 type;
  UINT8 sub_type;
  std::vector<uint8_t> data;
};
EFI_DEVICE_PATH_PROTOCOL *fake_device_path(const std::vector<fake_device_path_node> &nodes);
// A loaded image with these load options (UTF-16 units, as given, no NUL
// added) on a new handle, which ExitBootServices then expects.
struct fake_loaded_image {
  EFI_HANDLE handle;
  EFI_LOADED_IMAGE_PROTOCOL *protocol;
};
fake_loaded_image fake_install_loaded_image(const std::u16string &load_options,
                                            EFI_HANDLE device_handle = nullptr);

// Variables that GetVariable answers.
void fake_set_variable(const std::u16string &name, const EFI_GUID &guid, UINT32 attributes,
                       const std::vector<uint8_t> &data);

// A protocol member of a test's own fake protocol calls this first: after
// ExitBootServices, every use of a boot-time protocol is a fault.
void fake_note_protocol_call(const char *what);

extern const EFI_GUID fake_loaded_image_guid;
extern const EFI_GUID fake_device_path_guid;
extern const EFI_GUID fake_global_variable_guid;

inline EFI_GUID fake_guid(uint32_t d1, uint16_t d2, uint16_t d3, std::initializer_list<uint8_t> d4) {
  EFI_GUID guid = {d1, d2, d3, {0}};
  size_t i = 0;
  for (uint8_t b : d4)
    guid.Data4[i++] = b;
  return guid;
}

#endif
