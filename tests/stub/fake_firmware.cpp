/*
 * Plays the UEFI firmware inside a host process, so that boot code can call real-looking service
 * tables and a test can inspect what it did. Each service opens its record with begin_call, which
 * may answer with a planned failure instead, then works on the shared `state` and `cursors` and
 * closes the record with end_call. Misuse is collected as text in state.faults, mostly without
 * stopping the caller. Memory comes from a fixed address range split into zones, with
 * AddressSanitizer poisoning where available. fake_firmware_reset must run before anything else,
 * since it maps that range and builds the tables; tests then plan keys, variables, protocols and
 * failures, run the code and query the records.
 */
#include "tests/stub/fake_firmware.h"

#include "stub/globals.h"
#include "stub/host_support.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with a macro, Clang through __has_feature. The feature test sits
// in an #if of its own because a compiler without __has_feature could not parse it on the same
// line as the defined() check.
#define FAKE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FAKE_ASAN 1
#endif
#endif

#ifdef FAKE_ASAN
#include <sanitizer/asan_interface.h>
#define FAKE_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define FAKE_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
// Without the sanitizer the macros only evaluate their arguments, which keeps variables used for
// nothing else from raising unused warnings. Pool overruns are then still found through the guard
// bytes.
#define FAKE_POISON(address, size) ((void)(address), (void)(size))
#define FAKE_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace {

// The arena spans 0x40000000 to 0x60000000, wholly below 4 GiB, and the four zones below divide it
// without gaps: 256 MiB of RAM for allocations at a given address, 192 MiB for other page
// allocations, 4 MiB for the firmware's own objects and 60 MiB of pool. A zone's end must stay
// equal to the next one's start, because the default memory map in fake_firmware_reset is computed
// from these bounds.
constexpr uintptr_t arena_start = 0x40000000;
constexpr uintptr_t arena_size = 0x20000000;
constexpr uintptr_t ram_start = 0x40000000;
constexpr uintptr_t ram_end = 0x50000000;
constexpr uintptr_t page_zone_start = 0x50000000;
constexpr uintptr_t page_zone_end = 0x5C000000;
constexpr uintptr_t firmware_zone_start = 0x5C000000;
constexpr uintptr_t firmware_zone_end = 0x5C400000;
constexpr uintptr_t pool_zone_start = 0x5C400000;
constexpr uintptr_t pool_zone_end = 0x60000000;
constexpr size_t guard_size = 16;
constexpr uint8_t guard_byte = 0xA5;
// New pool memory is filled with this rather than zero, so code that counts on cleared memory
// shows itself.
constexpr uint8_t fresh_pool_byte = 0xCC;
constexpr uint8_t descriptor_tail_byte = 0xEE;
constexpr size_t config_table_capacity = 64;
// The largest 64-bit value, so an event that cannot signal loses each comparison of times in
// WaitForEvent.
constexpr uint64_t never = ~0ull;

// Allocation positions of the zones. They move in one direction until the next reset, so a freed
// block's address is not handed out again within a run and a stale pointer does not land in a
// newer block.
struct arena_cursors {
  uintptr_t page_cursor;     // top-down
  uintptr_t firmware_cursor; // bottom-up
  uintptr_t pool_cursor;     // bottom-up
  uintptr_t pool_high_water;
};

fake_firmware_state state;
arena_cursors cursors;
// Mappings made by fake_guarded_copy, as address and length, which fake_firmware_reset needs to
// unmap them.
std::vector<std::pair<void *, size_t>> guarded_mappings;

// Reserves the arena once per process; later resets reuse the same mapping. MAP_NORESERVE keeps
// the 512 MiB from being charged up front, and pages take up memory only when touched.
void map_arena_once() {
  static bool mapped = false;
  if (mapped)
    return;
  void *address = mmap(reinterpret_cast<void *>(arena_start), arena_size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  // MAP_FIXED_NOREPLACE fails when the range is already in use, and a kernel that does not know
  // the flag may return another address. Comparing with the wanted address catches both cases;
  // nothing else here works at a different base, hence the abort.
  if (address != reinterpret_cast<void *>(arena_start)) {
    std::fprintf(stderr, "fake firmware: cannot map its arena at 0x%lx\n",
                 static_cast<unsigned long>(arena_start));
    std::abort();
  }
  // Pool memory starts out inaccessible and AllocatePool opens just the blocks it hands out, so a
  // stray access elsewhere in the zone is reported under the sanitizer.
  FAKE_POISON(reinterpret_cast<void *>(pool_zone_start), pool_zone_end - pool_zone_start);
  mapped = true;
}

void fault(const std::string &text) { state.faults.push_back(text); }

std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// Starts the record of a call; returns true when a failure rule answers it,
// with the rule's status in *status.
bool is_runtime_service(fake_service service) {
  // These two may still be called after ExitBootServices. The console services are not among them,
  // so printing or reading keys after the exit is recorded as a fault.
  return service == fake_service::GetVariable || service == fake_service::SetVirtualAddressMap;
}

// On true the service must return *status at once without doing its work; the record is then
// already complete, with a result of 0. On false *status is untouched and the service has to
// finish through end_call.
bool begin_call(fake_service service, std::initializer_list<uint64_t> arguments, EFI_STATUS *status) {
  if (state.boot_services_exited && !is_runtime_service(service))
    fault(std::string(fake_service_name(service)) + " after ExitBootServices");
  fake_call call = {};
  call.number = static_cast<uint32_t>(state.calls.size() + 1);
  call.service = service;
  size_t i = 0;
  for (uint64_t argument : arguments)
    call.arguments[i++] = argument;
  bool fired = false;
  // The loop goes through the whole list even after a rule has fired, so that the other matching
  // rules count this call too. With rules for the 2nd and 3rd call, the 2nd call fires the first
  // rule and also takes the other's calls_to_pass from 1 to 0, so it fires on the 3rd.
  for (size_t r = 0; r < state.failures.size();) {
    fake_failure_rule &rule = state.failures[r];
    if (rule.service != fake_service::any && rule.service != service) {
      ++r;
      continue;
    }
    if (rule.calls_to_pass > 0) {
      --rule.calls_to_pass;
      ++r;
      continue;
    }
    // Only one rule can answer a call. Another rule that is also due stays at zero calls to pass
    // and answers the next matching call.
    if (!fired) {
      fired = true;
      *status = rule.status;
      call.status = rule.status;
      call.injected = true;
      ++state.injected_failures;
      // A rule whose times is 0 from the start is never used up and keeps firing. Otherwise the
      // count drops with each use and the rule is erased at zero; the continue then skips ++r,
      // because the next rule has moved into this index.
      if (rule.times != 0 && --rule.times == 0) {
        state.failures.erase(state.failures.begin() + static_cast<std::ptrdiff_t>(r));
        continue;
      }
    }
    ++r;
  }
  state.calls.push_back(call);
  return fired;
}

// Fills in the newest record, so no other firmware call may be recorded between a service's
// begin_call and its end_call. It hands the status back so that a service can finish in one return
// statement.
EFI_STATUS end_call(EFI_STATUS status, uint64_t result = 0) {
  state.calls.back().status = status;
  state.calls.back().result = result;
  return status;
}

// Accepts the types UEFI defines and the range from 0x80000000 up, which the standard leaves to
// OEMs and OS loaders; the values between are refused.
bool valid_memory_type(EFI_MEMORY_TYPE type) { return type < EfiMaxMemoryType || type >= 0x80000000u; }

// Both ranges are half-open, so blocks that merely touch do not overlap: one page at 0x50000000
// and one at 0x50001000 are separate.
bool ranges_overlap(uint64_t a, uint64_t a_pages, uint64_t b, uint64_t b_pages) {
  return a < b + b_pages * EFI_PAGE_SIZE && b < a + a_pages * EFI_PAGE_SIZE;
}

bool pages_are_free(uint64_t address, uint64_t pages) {
  for (const fake_page_range &range : state.live_pages)
    if (ranges_overlap(address, pages, range.address, range.pages))
      return false;
  return true;
}

// The span has to fit into one conventional region. A span that runs across two adjacent regions
// is refused even when both are conventional.
bool inside_conventional_memory(uint64_t address, uint64_t pages) {
  for (const fake_region &region : state.memory_map) {
    if (region.type != EfiConventionalMemory)
      continue;
    if (address >= region.physical_start &&
        address + pages * EFI_PAGE_SIZE <= region.physical_start + region.pages * EFI_PAGE_SIZE)
      return true;
  }
  return false;
}

// Only spans wholly inside the page zone are poisoned or opened. Memory at given addresses in the
// RAM zone therefore stays readable after FreePages.
void poison_pages(uint64_t address, uint64_t pages, bool poison) {
  const uint64_t end = address + pages * EFI_PAGE_SIZE;
  if (address >= page_zone_start && end <= page_zone_end) {
    if (poison)
      FAKE_POISON(reinterpret_cast<void *>(address), pages * EFI_PAGE_SIZE);
    else
      FAKE_UNPOISON(reinterpret_cast<void *>(address), pages * EFI_PAGE_SIZE);
  }
}

// A given address is checked against the memory map and the live ranges, while the other two types
// take pages from the top of the page zone downwards. The memory map itself is not changed by an
// allocation; only live_pages and the map key are.
EFI_STATUS fake_allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                               EFI_PHYSICAL_ADDRESS *memory) {
  EFI_STATUS status;
  // *memory is an input only for the types that carry an address or a limit. For AllocateAnyPages
  // it may be uninitialised, so it is not read and 0 is recorded.
  const uint64_t asked = memory != nullptr && type != AllocateAnyPages ? *memory : 0;
  if (begin_call(fake_service::AllocatePages, {type, memory_type, pages, asked}, &status))
    return status;
  if (memory == nullptr || pages == 0 || !valid_memory_type(memory_type) || type > AllocateAddress)
    return end_call(EFI_INVALID_PARAMETER);
  uint64_t address;
  if (type == AllocateAddress) {
    address = *memory;
    if ((address & (EFI_PAGE_SIZE - 1)) != 0)
      return end_call(EFI_NOT_FOUND);
    // refused_page_addresses lets a test make a particular address unavailable although the memory
    // map shows it as free.
    if (std::find(state.refused_page_addresses.begin(), state.refused_page_addresses.end(), address) !=
            state.refused_page_addresses.end() ||
        !inside_conventional_memory(address, pages) || !pages_are_free(address, pages))
      return end_call(EFI_NOT_FOUND);
  } else {
    const uint64_t bytes = static_cast<uint64_t>(pages) * EFI_PAGE_SIZE;
    uint64_t top = cursors.page_cursor;
    if (type == AllocateMaxAddress) {
      // The limit names the last byte that may be used, so adding one gives an exclusive end,
      // rounded down to a page. A limit of 0x58000FFF allows blocks up to 0x58001000, and
      // 0x58000800 only up to 0x58000000.
      const uint64_t limit_end = (*memory + 1) & ~static_cast<uint64_t>(EFI_PAGE_SIZE - 1);
      top = std::min(top, limit_end);
    }
    if (top < page_zone_start + bytes)
      return end_call(EFI_OUT_OF_RESOURCES);
    address = top - bytes;
    // After an allocation under a low limit the cursor drops to that block, and the pages skipped
    // above it are not used again before the next reset.
    cursors.page_cursor = std::min<uintptr_t>(cursors.page_cursor, address);
  }
  state.live_pages.push_back({address, pages, memory_type});
  poison_pages(address, pages, false);
  *memory = address;
  // Any change to the allocations makes a key from an earlier GetMemoryMap stale, which is what
  // ExitBootServices tests for.
  ++state.map_key;
  return end_call(EFI_SUCCESS, address);
}

EFI_STATUS fake_free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  EFI_STATUS status;
  if (begin_call(fake_service::FreePages, {memory, pages}, &status))
    return status;
  // Every page of the span must be allocated; spans may cover parts of
  // blocks and several blocks.
  uint64_t covered = 0;
  // Adds up the overlap of the span with each live range. Live ranges do not overlap one another,
  // so the sum equals the page count exactly when the entire span is allocated.
  for (const fake_page_range &range : state.live_pages) {
    const uint64_t start = std::max(memory, range.address);
    const uint64_t end = std::min(memory + static_cast<uint64_t>(pages) * EFI_PAGE_SIZE,
                                  range.address + range.pages * EFI_PAGE_SIZE);
    if (start < end)
      covered += (end - start) / EFI_PAGE_SIZE;
  }
  if (pages == 0 || (memory & (EFI_PAGE_SIZE - 1)) != 0 || covered != pages) {
    fault("FreePages(" + hex(memory) + ", " + std::to_string(pages) + ") of pages not allocated");
    return end_call(EFI_NOT_FOUND);
  }
  const uint64_t free_end = memory + static_cast<uint64_t>(pages) * EFI_PAGE_SIZE;
  // Rebuilds the list without the freed span, keeping what sticks out on either side. Freeing 2
  // pages at 0x50001000 from a 4-page block at 0x50000000 leaves one page at 0x50000000 and one at
  // 0x50003000, both with the block's memory type.
  std::vector<fake_page_range> kept;
  for (const fake_page_range &range : state.live_pages) {
    const uint64_t end = range.address + range.pages * EFI_PAGE_SIZE;
    if (end <= memory || range.address >= free_end) {
      kept.push_back(range);
      continue;
    }
    if (range.address < memory)
      kept.push_back({range.address, (memory - range.address) / EFI_PAGE_SIZE, range.type});
    if (end > free_end)
      kept.push_back({free_end, (end - free_end) / EFI_PAGE_SIZE, range.type});
  }
  state.live_pages = kept;
  poison_pages(memory, pages, true);
  ++state.map_key;
  return end_call(EFI_SUCCESS);
}

// Matches the start address only, so a pointer into the middle of a block is not found. Freed
// blocks stay in the list and are found as well; callers must look at `live`.
fake_pool_block *find_pool_block(uintptr_t address) {
  for (fake_pool_block &block : state.pool_blocks)
    if (block.address == address)
      return &block;
  return nullptr;
}

// The guard is kept poisoned, so it has to be opened for the check and closed again, or reading it
// here would itself raise a sanitizer report.
bool guard_intact(const fake_pool_block &block) {
  const uint8_t *guard = reinterpret_cast<const uint8_t *>(block.address + block.size);
  FAKE_UNPOISON(const_cast<uint8_t *>(guard), guard_size);
  bool intact = true;
  for (size_t i = 0; i < guard_size; ++i)
    intact = intact && guard[i] == guard_byte;
  FAKE_POISON(const_cast<uint8_t *>(guard), guard_size);
  return intact;
}

// A buffer that the firmware writes into must lie wholly inside a live pool
// block when it is pool memory.
void check_pool_write(const void *buffer, size_t size, const char *what) {
  const uintptr_t start = reinterpret_cast<uintptr_t>(buffer);
  if (start < pool_zone_start || start >= pool_zone_end)
    return;
  // Freed blocks do not count, and neither does a range that spans two neighbouring blocks. A
  // misfit is only recorded: the calling service goes on to write.
  for (const fake_pool_block &block : state.pool_blocks)
    if (block.live && start >= block.address && start + size <= block.address + block.size)
      return;
  fault(std::string(what) + ": " + std::to_string(size) + " bytes at " + hex(start) +
        " do not fit in a live pool block");
}

// Blocks are laid out bottom-up, each followed by 16 guard bytes. A size of 0 still yields an
// address of its own, because the guard keeps the cursor moving.
EFI_STATUS fake_allocate_pool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
  EFI_STATUS status;
  if (begin_call(fake_service::AllocatePool, {type, size}, &status))
    return status;
  if (buffer == nullptr || !valid_memory_type(type))
    return end_call(EFI_INVALID_PARAMETER);
  const uintptr_t address = cursors.pool_cursor;
  if (address + size + guard_size > pool_zone_end)
    return end_call(EFI_OUT_OF_RESOURCES);
  // The next block starts on an 8-byte boundary, the alignment UEFI promises for pool memory. A
  // 10-byte block at 0x5C400000 takes 26 bytes with its guard, so the next starts at 0x5C400020.
  cursors.pool_cursor = (address + size + guard_size + 7) & ~static_cast<uintptr_t>(7);
  cursors.pool_high_water = std::max(cursors.pool_high_water, cursors.pool_cursor);
  FAKE_UNPOISON(reinterpret_cast<void *>(address), size + guard_size);
  std::memset(reinterpret_cast<void *>(address), fresh_pool_byte, size);
  std::memset(reinterpret_cast<void *>(address + size), guard_byte, guard_size);
  FAKE_POISON(reinterpret_cast<void *>(address + size), guard_size);
  state.pool_blocks.push_back({address, size, type, true});
  *buffer = reinterpret_cast<VOID *>(address);
  ++state.map_key;
  return end_call(EFI_SUCCESS, address);
}

// Marks the block dead instead of removing its record, which is how a second free can be told from
// the free of an address that was never a block. The memory stays poisoned and unused until the
// next reset.
EFI_STATUS fake_free_pool(VOID *buffer) {
  EFI_STATUS status;
  const uintptr_t address = reinterpret_cast<uintptr_t>(buffer);
  if (begin_call(fake_service::FreePool, {address}, &status))
    return status;
  fake_pool_block *block = find_pool_block(address);
  if (block == nullptr || !block->live) {
    fault("FreePool(" + hex(address) + ") of " + (block == nullptr ? "no pool block" : "a freed block"));
    return end_call(EFI_INVALID_PARAMETER);
  }
  // An overrun is recorded but does not fail the call, so the code under test carries on as it
  // would on real firmware.
  if (!guard_intact(*block))
    fault("pool block at " + hex(address) + " of " + std::to_string(block->size) +
          " bytes was written past its end");
  block->live = false;
  FAKE_POISON(buffer, block->size);
  ++state.map_key;
  return end_call(EFI_SUCCESS);
}

// Lays the regions out state.descriptor_size bytes apart, which may be more than
// sizeof(EFI_MEMORY_DESCRIPTOR). The slot is filled with 0xEE before the copy, so with 48-byte
// slots and a 40-byte structure the last 8 bytes hold 0xEE, and a reader that steps by its own
// sizeof runs into junk.
void write_descriptors(EFI_MEMORY_DESCRIPTOR *map) {
  uint8_t *slot = reinterpret_cast<uint8_t *>(map);
  for (const fake_region &region : state.memory_map) {
    std::memset(slot, descriptor_tail_byte, state.descriptor_size);
    EFI_MEMORY_DESCRIPTOR descriptor = {};
    descriptor.Type = region.type;
    descriptor.PhysicalStart = region.physical_start;
    descriptor.VirtualStart = region.virtual_start;
    descriptor.NumberOfPages = region.pages;
    descriptor.Attribute = region.attribute;
    std::memcpy(slot, &descriptor, std::min<size_t>(sizeof descriptor, state.descriptor_size));
    slot += state.descriptor_size;
  }
}

// Reports the regions a test has set, not the live allocations. The record's second argument
// receives the size returned and, on success, its third receives the key.
EFI_STATUS fake_get_memory_map(UINTN *map_size, EFI_MEMORY_DESCRIPTOR *map, UINTN *map_key,
                               UINTN *descriptor_size, UINT32 *descriptor_version) {
  EFI_STATUS status;
  if (begin_call(fake_service::GetMemoryMap, {map_size != nullptr ? *map_size : 0}, &status))
    return status;
  // A test's hook can take over the answer by returning true with a status set. It must not call
  // other firmware services, since the record updated next is whichever is newest.
  if (state.memory_map_hook &&
      state.memory_map_hook(map_size, map, map_key, descriptor_size, descriptor_version, &status)) {
    state.calls.back().arguments[1] = map_size != nullptr ? *map_size : 0;
    return end_call(status);
  }
  if (map_size == nullptr || descriptor_size == nullptr)
    return end_call(EFI_INVALID_PARAMETER);
  const UINTN needed = static_cast<UINTN>(state.memory_map.size()) * state.descriptor_size;
  // The size is checked before the other pointers, so the usual first query with size 0 and a null
  // map gets EFI_BUFFER_TOO_SMALL and the size needed. The key and version are not written in that
  // case.
  if (*map_size < needed) {
    *map_size = needed;
    *descriptor_size = state.descriptor_size;
    state.calls.back().arguments[1] = needed;
    return end_call(EFI_BUFFER_TOO_SMALL);
  }
  if (map == nullptr || map_key == nullptr || descriptor_version == nullptr)
    return end_call(EFI_INVALID_PARAMETER);
  check_pool_write(map, needed, "GetMemoryMap");
  write_descriptors(map);
  *map_size = needed;
  *map_key = state.map_key;
  *descriptor_size = state.descriptor_size;
  *descriptor_version = state.descriptor_version;
  state.calls.back().arguments[1] = needed;
  state.calls.back().arguments[2] = state.map_key;
  return end_call(EFI_SUCCESS);
}

// An event handle is the address of its record, so the container must not move its elements.
// Searching by address instead of dereferencing means an unknown handle yields null rather than a
// wild read.
fake_event *find_event(EFI_EVENT event) {
  for (fake_event &record : state.events)
    if (&record == event)
      return &record;
  return nullptr;
}

EFI_STATUS fake_create_event(UINT32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify, VOID *context,
                             EFI_EVENT *event) {
  (void)context;
  EFI_STATUS status;
  if (begin_call(fake_service::CreateEvent, {type, notify_tpl}, &status))
    return status;
  if (event == nullptr || ((type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) != 0 && notify == nullptr))
    return end_call(EFI_INVALID_PARAMETER);
  // A new event starts open, with no timer set and no due time.
  state.events.push_back({type, false, false, false, 0, 0, never});
  *event = &state.events.back();
  return end_call(EFI_SUCCESS, reinterpret_cast<uintptr_t>(*event));
}

EFI_STATUS fake_set_timer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger_time) {
  EFI_STATUS status;
  if (begin_call(fake_service::SetTimer, {type, trigger_time}, &status))
    return status;
  fake_event *record = find_event(event);
  if (record == nullptr || record->closed || (record->type & EVT_TIMER) == 0) {
    fault("SetTimer on an event that is no open timer");
    return end_call(EFI_INVALID_PARAMETER);
  }
  record->timer_set = type != TimerCancel;
  record->timer_type = type;
  record->trigger_time = trigger_time;
  // UEFI gives timer delays in units of 100 ns while the fake clock counts microseconds: a trigger
  // time of 10,000,000 is due 1,000,000 us from now. Anything under 10 units rounds down to due at
  // once.
  record->due_us = type == TimerCancel ? never : state.now_us + trigger_time / 10;
  return end_call(EFI_SUCCESS);
}

// The fake clock jumps to the first event that would signal: a key's
// arrival, or a timer's due time; equal times go to the earlier index.
EFI_STATUS fake_wait_for_event(UINTN count, EFI_EVENT *events, UINTN *index) {
  EFI_STATUS status;
  if (begin_call(fake_service::WaitForEvent, {count}, &status))
    return status;
  if (count == 0 || events == nullptr || index == nullptr)
    return end_call(EFI_INVALID_PARAMETER);
  uint64_t first_time = never;
  UINTN first = 0;
  // The handles are checked while the earliest time is sought, so one bad handle fails the call
  // before the clock or *index changes.
  for (UINTN i = 0; i < count; ++i) {
    fake_event *record = find_event(events[i]);
    if (record == nullptr || record->closed) {
      fault("WaitForEvent on an event that is not open");
      return end_call(EFI_INVALID_PARAMETER);
    }
    // Times already past are raised to now, which keeps the clock from running backwards. With now
    // at 0, a timer due at 5,000,000 and a key arriving at 2,000,000, the clock jumps to 2,000,000
    // and the key's index is returned.
    uint64_t time = never;
    if (record->is_key_event && !state.keys.empty())
      time = std::max(state.now_us, state.keys.front().arrival_us);
    else if (!record->is_key_event && record->timer_set)
      time = std::max(state.now_us, record->due_us);
    if (time < first_time) {
      first_time = time;
      first = i;
    }
  }
  // Real firmware would wait here without end. The fake records a fault and returns, so the test
  // does not hang.
  if (first_time == never) {
    fault("WaitForEvent on events none of which can ever signal");
    return end_call(EFI_UNSUPPORTED);
  }
  state.now_us = first_time;
  *index = first;
  state.calls.back().arguments[1] = first;
  return end_call(EFI_SUCCESS);
}

EFI_STATUS fake_close_event(EFI_EVENT event) {
  EFI_STATUS status;
  if (begin_call(fake_service::CloseEvent, {}, &status))
    return status;
  fake_event *record = find_event(event);
  // The key event belongs to the console input protocol, so closing it counts as misuse, just like
  // closing an event twice.
  if (record == nullptr || record->closed || record->is_key_event) {
    fault("CloseEvent of an event the stub does not own");
    return end_call(EFI_INVALID_PARAMETER);
  }
  record->closed = true;
  return end_call(EFI_SUCCESS);
}

// Only the fake clock advances; no real time passes. Timers and keys that fall due in the meantime
// are seen by the next wait or key read.
EFI_STATUS fake_stall(UINTN microseconds) {
  EFI_STATUS status;
  if (begin_call(fake_service::Stall, {microseconds}, &status))
    return status;
  state.now_us += microseconds;
  return end_call(EFI_SUCCESS);
}

// Writes the list back into the array that the system table points to, so its address stays the
// same. The list must have no more than 64 entries, the room build_tables reserved.
void sync_config_tables(const std::vector<EFI_CONFIGURATION_TABLE> &tables) {
  EFI_CONFIGURATION_TABLE *array = state.system_table->ConfigurationTable;
  std::copy(tables.begin(), tables.end(), array);
  state.system_table->NumberOfTableEntries = static_cast<UINTN>(tables.size());
}

std::vector<EFI_CONFIGURATION_TABLE> current_config_tables() {
  const EFI_CONFIGURATION_TABLE *array = state.system_table->ConfigurationTable;
  return std::vector<EFI_CONFIGURATION_TABLE>(array, array + state.system_table->NumberOfTableEntries);
}

EFI_STATUS fake_install_configuration_table(EFI_GUID *guid, VOID *table) {
  EFI_STATUS status;
  if (begin_call(fake_service::InstallConfigurationTable, {reinterpret_cast<uintptr_t>(table)}, &status))
    return status;
  if (guid == nullptr)
    return end_call(EFI_INVALID_PARAMETER);
  std::vector<EFI_CONFIGURATION_TABLE> tables = current_config_tables();
  // One GUID has at most one entry through this service: a null table removes it, a known GUID
  // gets its pointer replaced in place, and a new GUID is appended while there is room.
  auto same = [guid](const EFI_CONFIGURATION_TABLE &entry) {
    return std::memcmp(&entry.VendorGuid, guid, sizeof *guid) == 0;
  };
  auto found = std::find_if(tables.begin(), tables.end(), same);
  if (table == nullptr) {
    if (found == tables.end())
      return end_call(EFI_NOT_FOUND);
    tables.erase(found);
  } else if (found != tables.end()) {
    found->VendorTable = table;
  } else {
    if (tables.size() == config_table_capacity)
      return end_call(EFI_OUT_OF_RESOURCES);
    tables.push_back({*guid, table});
  }
  sync_config_tables(tables);
  return end_call(EFI_SUCCESS);
}

EFI_STATUS fake_output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, CHAR16 *text) {
  EFI_STATUS status;
  if (begin_call(fake_service::OutputString, {}, &status))
    return status;
  if (self != state.con_out)
    fault("OutputString with another This");
  std::u16string chunk;
  for (const CHAR16 *unit = text; *unit != 0; ++unit)
    chunk.push_back(static_cast<char16_t>(*unit));
  // Each call is kept as a chunk of its own, so a test can see how the text was split. The text is
  // recorded even when state.output_status makes the call report an error.
  state.console.push_back(chunk);
  return end_call(state.output_status);
}

EFI_STATUS fake_read_key_stroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *self, EFI_INPUT_KEY *key) {
  EFI_STATUS status;
  if (begin_call(fake_service::ReadKeyStroke, {}, &status))
    return status;
  if (self != state.con_in)
    fault("ReadKeyStroke with another This");
  if (key == nullptr)
    return end_call(EFI_INVALID_PARAMETER);
  // A key planned for later does not exist yet for the caller; the clock has to reach its arrival
  // through WaitForEvent or Stall first. Keys are removed only when delivered.
  if (state.keys.empty() || state.keys.front().arrival_us > state.now_us)
    return end_call(EFI_NOT_READY);
  *key = state.keys.front().key;
  state.keys.pop_front();
  return end_call(EFI_SUCCESS);
}


// A bytewise comparison is enough because an EFI_GUID has 16 bytes and no padding.
bool same_guid(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The result points into state.protocols and must not be kept across an install or uninstall,
// which can move the entries.
const fake_protocol_entry *find_protocol(EFI_HANDLE handle, const EFI_GUID &guid) {
  for (const fake_protocol_entry &entry : state.protocols)
    if (entry.handle == handle && same_guid(entry.guid, guid))
      return &entry;
  return nullptr;
}

// A handle exists for as long as at least one protocol is installed on it.
bool handle_exists(EFI_HANDLE handle) {
  for (const fake_protocol_entry &entry : state.protocols)
    if (entry.handle == handle)
      return true;
  return false;
}

EFI_STATUS fake_handle_protocol(EFI_HANDLE handle, EFI_GUID *guid, VOID **interface) {
  EFI_STATUS status;
  if (begin_call(fake_service::HandleProtocol,
                 {reinterpret_cast<uintptr_t>(handle), guid != nullptr ? guid->Data1 : 0}, &status))
    return status;
  if (handle == nullptr || guid == nullptr || interface == nullptr)
    return end_call(EFI_INVALID_PARAMETER);
  const fake_protocol_entry *entry = find_protocol(handle, *guid);
  if (entry == nullptr)
    return end_call(EFI_UNSUPPORTED);
  *interface = entry->interface;
  return end_call(EFI_SUCCESS, reinterpret_cast<uintptr_t>(entry->interface));
}

// Handles are listed in the order of their entries in state.protocols. The caller normally asks
// twice, first for the size and then with a buffer of that size.
EFI_STATUS fake_locate_handle(EFI_LOCATE_SEARCH_TYPE type, EFI_GUID *guid, VOID *key, UINTN *size,
                              EFI_HANDLE *buffer) {
  EFI_STATUS status;
  if (begin_call(fake_service::LocateHandle,
                 {type, guid != nullptr ? guid->Data1 : 0, size != nullptr ? *size : 0}, &status))
    return status;
  if (type != ByProtocol || guid == nullptr || key != nullptr || size == nullptr) {
    fault("LocateHandle other than ByProtocol with a GUID and no key");
    return end_call(EFI_INVALID_PARAMETER);
  }
  std::vector<EFI_HANDLE> found;
  for (const fake_protocol_entry &entry : state.protocols)
    if (same_guid(entry.guid, *guid) && std::find(found.begin(), found.end(), entry.handle) == found.end())
      found.push_back(entry.handle);
  if (found.empty())
    return end_call(EFI_NOT_FOUND);
  const UINTN needed = static_cast<UINTN>(found.size() * sizeof(EFI_HANDLE));
  // The offered size is saved before *size is overwritten, because the needed size is reported
  // both on success and when the buffer is too small.
  const UINTN offered = *size;
  *size = needed;
  state.calls.back().arguments[3] = needed;
  if (offered < needed)
    return end_call(EFI_BUFFER_TOO_SMALL);
  if (buffer == nullptr)
    return end_call(EFI_INVALID_PARAMETER);
  check_pool_write(buffer, needed, "LocateHandle");
  std::copy(found.begin(), found.end(), buffer);
  return end_call(EFI_SUCCESS);
}

EFI_STATUS fake_locate_protocol(EFI_GUID *guid, VOID *registration, VOID **interface) {
  EFI_STATUS status;
  if (begin_call(fake_service::LocateProtocol, {guid != nullptr ? guid->Data1 : 0}, &status))
    return status;
  (void)registration;
  if (guid == nullptr || interface == nullptr)
    return end_call(EFI_INVALID_PARAMETER);
  // When several handles carry the protocol, the entry installed earliest is returned.
  for (const fake_protocol_entry &entry : state.protocols) {
    if (same_guid(entry.guid, *guid)) {
      *interface = entry.interface;
      return end_call(EFI_SUCCESS, reinterpret_cast<uintptr_t>(entry.interface));
    }
  }
  *interface = nullptr;
  return end_call(EFI_NOT_FOUND);
}

// The length is stored as two little-endian bytes and includes the 4-byte node header: bytes 0x04,
// 0x01 mean 260.
size_t device_path_node_length(const EFI_DEVICE_PATH_PROTOCOL *node) {
  return static_cast<size_t>(node->Length[0]) | (static_cast<size_t>(node->Length[1]) << 8);
}

// Recognises only the node that ends the entire path. The node that ends one instance of a
// multi-instance path has sub-type 0x01 and is compared like any other.
bool device_path_end(const EFI_DEVICE_PATH_PROTOCOL *node) { return node->Type == 0x7F && node->SubType == 0xFF; }

// How many bytes of `path` the whole of `prefix` (without its end node)
// matches, node by node; 0 when it is no prefix.
size_t device_path_prefix_bytes(const EFI_DEVICE_PATH_PROTOCOL *prefix, const EFI_DEVICE_PATH_PROTOCOL *path) {
  size_t matched = 0;
  const uint8_t *p = reinterpret_cast<const uint8_t *>(prefix);
  const uint8_t *q = reinterpret_cast<const uint8_t *>(path);
  for (;;) {
    const auto *a = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(p + matched);
    const auto *b = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(q + matched);
    if (device_path_end(a))
      return matched;
    const size_t length = device_path_node_length(a);
    // A node's length must be at least its 4-byte header; without that check a length of 0 would
    // leave `matched` unchanged and loop forever. The lengths are compared before the contents so
    // that memcmp stays within both nodes.
    if (device_path_end(b) || length < 4 || length != device_path_node_length(b) ||
        std::memcmp(a, b, length) != 0)
      return 0;
    matched += length;
  }
}

EFI_STATUS fake_locate_device_path(EFI_GUID *guid, EFI_DEVICE_PATH_PROTOCOL **path, EFI_HANDLE *device) {
  EFI_STATUS status;
  if (begin_call(fake_service::LocateDevicePath, {guid != nullptr ? guid->Data1 : 0}, &status))
    return status;
  if (guid == nullptr || path == nullptr || *path == nullptr || device == nullptr)
    return end_call(EFI_INVALID_PARAMETER);
  EFI_HANDLE best = nullptr;
  size_t best_bytes = 0;
  for (const fake_protocol_entry &entry : state.protocols) {
    if (!same_guid(entry.guid, *guid))
      continue;
    const fake_protocol_entry *path_entry = find_protocol(entry.handle, fake_device_path_guid);
    if (path_entry == nullptr)
      continue;
    const auto *own = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path_entry->interface);
    const size_t bytes = device_path_prefix_bytes(own, *path);
    // The longest match wins, and on a tie the earlier entry. A handle whose path consists of the
    // end node alone matches 0 bytes and is never chosen.
    if (bytes > best_bytes) {
      best = entry.handle;
      best_bytes = bytes;
    }
  }
  if (best == nullptr)
    return end_call(EFI_NOT_FOUND);
  *device = best;
  *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<uint8_t *>(*path) + best_bytes);
  return end_call(EFI_SUCCESS, reinterpret_cast<uintptr_t>(best));
}

EFI_STATUS fake_disconnect_controller(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child) {
  EFI_STATUS status;
  if (begin_call(fake_service::DisconnectController,
                 {reinterpret_cast<uintptr_t>(controller), reinterpret_cast<uintptr_t>(driver),
                  reinterpret_cast<uintptr_t>(child)},
                 &status))
    return status;
  if (!handle_exists(controller))
    return end_call(EFI_INVALID_PARAMETER);
  // Only the request is noted. The controller's protocols stay installed, so a test must remove
  // them itself if later lookups should fail.
  state.disconnected.push_back(controller);
  return end_call(EFI_SUCCESS);
}

EFI_STATUS fake_exit_boot_services(EFI_HANDLE image, UINTN map_key) {
  EFI_STATUS status;
  if (begin_call(fake_service::ExitBootServices, {reinterpret_cast<uintptr_t>(image), map_key}, &status))
    return status;
  // Checked only once an image has been installed with fake_install_loaded_image. A wrong handle
  // is recorded but does not make the call fail.
  if (state.image_handle != nullptr && image != state.image_handle)
    fault("ExitBootServices with a handle that is not the image's");
  // The key must come from a GetMemoryMap made after the last allocation or free. If the map was
  // read at key 7 and a pool block was then allocated, the current key is 8 and the caller has to
  // read the map again and retry.
  if (map_key != state.map_key)
    return end_call(EFI_INVALID_PARAMETER);
  // From here on begin_call and fake_note_protocol_call record a fault for calls that need boot
  // services, though the services still answer.
  state.boot_services_exited = true;
  return end_call(EFI_SUCCESS);
}

EFI_STATUS fake_get_variable(CHAR16 *name, EFI_GUID *guid, UINT32 *attributes, UINTN *size, VOID *data) {
  EFI_STATUS status;
  if (begin_call(fake_service::GetVariable, {size != nullptr ? *size : 0, 0, attributes != nullptr ? 1u : 0u},
                 &status))
    return status;
  if (name == nullptr || guid == nullptr || size == nullptr)
    return end_call(EFI_INVALID_PARAMETER);
  std::u16string wanted;
  for (const CHAR16 *unit = name; *unit != 0; ++unit)
    wanted.push_back(static_cast<char16_t>(*unit));
  for (const fake_variable &variable : state.variables) {
    if (variable.name != wanted || !same_guid(variable.guid, *guid))
      continue;
    const UINTN length = static_cast<UINTN>(variable.data.size());
    // As in LocateHandle, the true length is reported even when the buffer is too small. The
    // attributes are written only on success, and a variable without data may be read with a null
    // buffer.
    const UINTN offered = *size;
    *size = length;
    state.calls.back().arguments[1] = length;
    if (offered < length)
      return end_call(EFI_BUFFER_TOO_SMALL);
    if (data == nullptr && length != 0)
      return end_call(EFI_INVALID_PARAMETER);
    if (length != 0)
      std::memcpy(data, variable.data.data(), length);
    if (attributes != nullptr)
      *attributes = variable.attributes;
    return end_call(EFI_SUCCESS);
  }
  return end_call(EFI_NOT_FOUND);
}

EFI_STATUS fake_set_virtual_address_map(UINTN map_size, UINTN descriptor_size, UINT32 version,
                                        EFI_MEMORY_DESCRIPTOR *map) {
  EFI_STATUS status;
  // Both checks come before the call is added to virtual_map_calls, or the first call would count
  // itself as a repeat. A call that was answered by a failure rule is added too, so a retry after
  // it is recorded as a second call.
  if (!state.boot_services_exited)
    fault("SetVirtualAddressMap before ExitBootServices");
  if (!state.virtual_map_calls.empty())
    fault("SetVirtualAddressMap called twice");
  const bool injected = begin_call(fake_service::SetVirtualAddressMap, {map_size, descriptor_size, version}, &status);
  fake_virtual_map_call record = {map_size, descriptor_size, version, {}};
  if (map != nullptr && map_size != 0) {
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(map);
    // The descriptors are copied because the caller's buffer may change afterwards, for instance
    // in the hook below.
    record.descriptors.assign(bytes, bytes + map_size);
  }
  state.virtual_map_calls.push_back(record);
  if (injected)
    return status;
  if (state.virtual_map_hook)
    state.virtual_map_hook(map, map_size, descriptor_size);
  return end_call(EFI_SUCCESS);
}

// Hands out zeroed memory for the firmware's own objects, aligned to 16 bytes. There is no free:
// the zone is reused from its start after a reset, which is why it must be cleared here. A count
// of 0 reserves nothing, so the next allocation gets the same address. Running out is a mistake in
// the test setup and aborts.
template <typename T>
T *firmware_zone_alloc(size_t count = 1) {
  const uintptr_t address = (cursors.firmware_cursor + 15) & ~static_cast<uintptr_t>(15);
  const size_t size = sizeof(T) * count;
  if (address + size > firmware_zone_end) {
    std::fprintf(stderr, "fake firmware: its own zone is full\n");
    std::abort();
  }
  cursors.firmware_cursor = address + size;
  std::memset(reinterpret_cast<void *>(address), 0, size);
  return reinterpret_cast<T *>(address);
}

// Builds the tables in the firmware zone and points them at the functions above. A service not
// assigned here stays null from the zeroed allocation. It must run after `state` has been
// replaced, because it stores its pointers and the key event there.
void build_tables() {
  state.system_table = firmware_zone_alloc<EFI_SYSTEM_TABLE>();
  state.boot_services = firmware_zone_alloc<EFI_BOOT_SERVICES>();
  state.runtime_services = firmware_zone_alloc<EFI_RUNTIME_SERVICES>();
  state.con_out = firmware_zone_alloc<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL>();
  state.con_in = firmware_zone_alloc<EFI_SIMPLE_TEXT_INPUT_PROTOCOL>();
  // The eight units are zeroed, so the four letters copied below are already terminated.
  CHAR16 *vendor = firmware_zone_alloc<CHAR16>(8);
  const char *name = "Fake";
  for (int i = 0; name[i] != 0; ++i)
    vendor[i] = static_cast<CHAR16>(name[i]);

  EFI_SYSTEM_TABLE *st = state.system_table;
  st->Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  // UEFI packs the major version into the upper half and ten times the minor one into the lower: 2
  // and 70 give 0x00020046, UEFI 2.7.
  st->Hdr.Revision = (2u << 16) | 70u;
  st->Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  st->FirmwareVendor = vendor;
  st->FirmwareRevision = 0x10000;
  st->ConIn = state.con_in;
  st->ConOut = state.con_out;
  // Standard error shares the console output protocol, so text written to either ends up in
  // state.console.
  st->StdErr = state.con_out;
  st->RuntimeServices = state.runtime_services;
  st->BootServices = state.boot_services;
  st->NumberOfTableEntries = 0;
  st->ConfigurationTable = firmware_zone_alloc<EFI_CONFIGURATION_TABLE>(config_table_capacity);

  EFI_BOOT_SERVICES *bs = state.boot_services;
  bs->Hdr.Signature = 0x56524553544f4f42ull; // "BOOTSERV"
  bs->Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  bs->AllocatePages = fake_allocate_pages;
  bs->FreePages = fake_free_pages;
  bs->GetMemoryMap = fake_get_memory_map;
  bs->AllocatePool = fake_allocate_pool;
  bs->FreePool = fake_free_pool;
  bs->CreateEvent = fake_create_event;
  bs->SetTimer = fake_set_timer;
  bs->WaitForEvent = fake_wait_for_event;
  bs->CloseEvent = fake_close_event;
  bs->Stall = fake_stall;
  bs->InstallConfigurationTable = fake_install_configuration_table;
  bs->HandleProtocol = fake_handle_protocol;
  bs->LocateHandle = fake_locate_handle;
  bs->LocateDevicePath = fake_locate_device_path;
  bs->LocateProtocol = fake_locate_protocol;
  bs->DisconnectController = fake_disconnect_controller;
  bs->ExitBootServices = fake_exit_boot_services;

  EFI_RUNTIME_SERVICES *rs = state.runtime_services;
  rs->Hdr.Signature = 0x56524553544e5552ull; // "RUNTSERV"
  rs->Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
  rs->GetVariable = fake_get_variable;
  rs->SetVirtualAddressMap = fake_set_virtual_address_map;

  state.con_out->OutputString = fake_output_string;
  state.con_in->ReadKeyStroke = fake_read_key_stroke;
  // The key event is an ordinary record marked as such. WaitForEvent takes its time from the key
  // queue instead of a timer, and fake_live_event_count leaves it out.
  state.events.push_back({EVT_NOTIFY_WAIT, true, false, false, 0, 0, never});
  state.con_in->WaitForKey = &state.events.back();
}

} // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators points out a
// service added without a name. The last return serves values outside the enumeration.
const char *fake_service_name(fake_service service) {
  switch (service) {
  case fake_service::AllocatePages: return "AllocatePages";
  case fake_service::FreePages: return "FreePages";
  case fake_service::GetMemoryMap: return "GetMemoryMap";
  case fake_service::AllocatePool: return "AllocatePool";
  case fake_service::FreePool: return "FreePool";
  case fake_service::CreateEvent: return "CreateEvent";
  case fake_service::SetTimer: return "SetTimer";
  case fake_service::WaitForEvent: return "WaitForEvent";
  case fake_service::CloseEvent: return "CloseEvent";
  case fake_service::Stall: return "Stall";
  case fake_service::InstallConfigurationTable: return "InstallConfigurationTable";
  case fake_service::OutputString: return "OutputString";
  case fake_service::ReadKeyStroke: return "ReadKeyStroke";
  case fake_service::HandleProtocol: return "HandleProtocol";
  case fake_service::LocateHandle: return "LocateHandle";
  case fake_service::LocateDevicePath: return "LocateDevicePath";
  case fake_service::LocateProtocol: return "LocateProtocol";
  case fake_service::DisconnectController: return "DisconnectController";
  case fake_service::ExitBootServices: return "ExitBootServices";
  case fake_service::GetVariable: return "GetVariable";
  case fake_service::SetVirtualAddressMap: return "SetVirtualAddressMap";
  case fake_service::any: return "any";
  }
  return "?";
}

// Ends the previous run and starts a fresh one. The same `state` object is reassigned, so
// references to it stay valid, but pointers into the arena from the earlier run now refer to
// memory that will be reused. The old cursors are needed to fix up the poisoning and must be read
// before they are reset; on the first call they are zero and both steps are skipped.
fake_firmware_state &fake_firmware_reset() {
  map_arena_once();
  // Poison again whatever pool memory the last run handed out.
  if (cursors.pool_high_water > pool_zone_start)
    FAKE_POISON(reinterpret_cast<void *>(pool_zone_start), cursors.pool_high_water - pool_zone_start);
  // Pages freed in the last run are still poisoned. Allocation goes downwards from the zone's end,
  // so opening everything from the lowest cursor up makes them usable again.
  if (cursors.page_cursor != 0 && cursors.page_cursor < page_zone_end)
    FAKE_UNPOISON(reinterpret_cast<void *>(cursors.page_cursor), page_zone_end - cursors.page_cursor);
  for (auto &mapping : guarded_mappings)
    munmap(mapping.first, mapping.second);
  guarded_mappings.clear();

  state = fake_firmware_state();
  cursors = {page_zone_end, firmware_zone_start, pool_zone_start, pool_zone_start};
  build_tables();
  // Only the RAM zone, 0x10000 pages, is conventional memory, so by default AllocateAddress
  // succeeds nowhere else. The other zones are reported as firmware data, which covers the memory
  // the fake itself hands out.
  state.memory_map = {
      {EfiConventionalMemory, ram_start, (ram_end - ram_start) / EFI_PAGE_SIZE},
      {EfiBootServicesData, page_zone_start, (page_zone_end - page_zone_start) / EFI_PAGE_SIZE},
      {EfiBootServicesData, firmware_zone_start, (pool_zone_end - firmware_zone_start) / EFI_PAGE_SIZE},
  };
  host_stub_reset_globals();
  // Assigned after the stub's globals have been reset, so that the new table pointer stands.
  system_table_ptr = state.system_table;
  return state;
}

fake_firmware_state &fake_firmware() { return state; }

// Turns the 1-based nth into a count of calls to let through: 3 lets two matching calls pass and
// fails the third, while 0 acts like 1. Counting starts when the rule is added, not at the reset.
// A `times` of 0 means the rule keeps failing calls.
void fake_fail_call(fake_service service, uint32_t nth, EFI_STATUS status, uint32_t times) {
  state.failures.push_back({service, nth > 0 ? nth - 1 : 0, status, times});
}

// Counts calls to any service recorded by begin_call, runtime services included.
void fake_fail_nth_call(uint32_t nth, EFI_STATUS status) { fake_fail_call(fake_service::any, nth, status); }

// Runs the same scenario again and again, failing its 1st call, then its 2nd, and so on, until a
// run finishes without reaching the planned failure. For a scenario of five calls there are five
// failed runs and a sixth undisturbed one, and 5 is returned. `setup` has to restore the same
// starting point each time, or the nth call would not be comparable between runs.
uint32_t fake_failure_sweep(EFI_STATUS status, const std::function<void()> &setup,
                            const std::function<void(uint32_t nth)> &run) {
  uint32_t failed_runs = 0;
  for (uint32_t nth = 1;; ++nth) {
    setup();
    // Read after setup, because a reset in there clears the counter. The rule is added after setup
    // as well, so firmware calls made by setup are not counted.
    const uint32_t injected_before = state.injected_failures;
    fake_fail_nth_call(nth, status);
    run(nth);
    if (state.injected_failures == injected_before)
      return failed_runs;
    ++failed_runs;
  }
}

// Returns the first failed call of the run, or null. The pointer leads into state.calls and should
// not be kept while further calls are being recorded.
const fake_call *fake_injected_call() {
  for (const fake_call &call : state.calls)
    if (call.injected)
      return &call;
  return nullptr;
}

std::vector<fake_call> fake_calls_of(fake_service service) {
  std::vector<fake_call> result;
  for (const fake_call &call : state.calls)
    if (call.service == service)
      result.push_back(call);
  return result;
}

size_t fake_count_calls(fake_service service) { return fake_calls_of(service).size(); }

std::vector<fake_pool_block> fake_live_pool_blocks() {
  std::vector<fake_pool_block> result;
  for (const fake_pool_block &block : state.pool_blocks)
    if (block.live)
      result.push_back(block);
  return result;
}

uint64_t fake_live_page_total() {
  uint64_t total = 0;
  for (const fake_page_range &range : state.live_pages)
    total += range.pages;
  return total;
}

size_t fake_live_event_count() {
  size_t count = 0;
  for (const fake_event &event : state.events)
    if (!event.is_key_event && !event.closed)
      ++count;
  return count;
}

std::u16string fake_console_units() {
  std::u16string text;
  for (const std::u16string &chunk : state.console)
    text += chunk;
  return text;
}

// Converts the console's UTF-16 to UTF-8. The chunks are joined first, so a surrogate pair split
// over two OutputString calls is still read as one character.
std::string fake_console_text() {
  std::string text;
  const std::u16string units = fake_console_units();
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t code_point = units[i];
    if (code_point >= 0xD800 && code_point <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      // Each half of a pair carries ten bits on top of 0x10000. For 0xD83D 0xDE00 this gives
      // 0x10000 + 0xF400 + 0x200 = 0x1F600, encoded below as F0 9F 98 80.
      code_point = 0x10000 + ((code_point - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
      ++i;
    }
    if (code_point < 0x80) {
      text.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
      text.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
      text.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
      // A surrogate without its partner also takes this branch and is written as three bytes,
      // 0xD800 as ED A0 80, so it remains visible in the output instead of vanishing.
      text.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
      text.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
      text.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
      text.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
      text.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
      text.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
      text.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
  }
  return text;
}

// Checks the blocks still live, since FreePool has already checked the freed ones. It goes on
// after the first damaged block so that each gets its own fault; calling it again records the same
// damage again.
bool fake_check_guards() {
  bool intact = true;
  for (const fake_pool_block &block : state.pool_blocks) {
    if (block.live && !guard_intact(block)) {
      fault("pool block at " + hex(block.address) + " of " + std::to_string(block.size) +
            " bytes was written past its end");
      intact = false;
    }
  }
  return intact;
}

// Replaces what GetMemoryMap reports and also where AllocateAddress may succeed, since both read
// state.memory_map. The map key is left as it is, so a key obtained earlier remains valid.
void fake_set_memory_map(const std::vector<fake_region> &regions, UINTN descriptor_size) {
  state.memory_map = regions;
  state.descriptor_size = descriptor_size;
}

// Appends without looking for the GUID, which lets a test set up duplicate entries that
// InstallConfigurationTable would merge. The array's 64 entries are the limit.
void fake_add_config_table(const EFI_GUID &guid, void *table) {
  std::vector<EFI_CONFIGURATION_TABLE> tables = current_config_tables();
  tables.push_back({guid, table});
  sync_config_tables(tables);
}

// Only the system table loses the console; state.con_in and its key event remain.
void fake_remove_con_in() {
  state.system_table->ConIn = nullptr;
  state.system_table->ConsoleInHandle = nullptr;
}

// Keys are delivered in the order of these calls, not by arrival time. A key added later with an
// earlier arrival waits behind the one in front, so add them in order of time.
void fake_press_key(CHAR16 character, UINT16 scan_code, uint64_t arrival_us) {
  state.keys.push_back({{scan_code, character}, arrival_us});
}

// For test data that must lie below 4 GiB. The memory is zeroed and lasts until the next reset.
void *fake_low_alloc(size_t size) { return firmware_zone_alloc<uint8_t>(size); }

// Places the copy so that it ends exactly at an inaccessible page, and reading a single byte past
// it crashes at once, with or without the sanitizer. With 4096-byte pages, 100 bytes take one data
// page plus the guard page, and the copy starts at offset 3996. Its start is therefore aligned
// only as far as the size allows. The copy lasts until the next reset.
void *fake_guarded_copy(const void *bytes, size_t size) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t data_pages = (size + page - 1) / page;
  const size_t total = (data_pages + 1) * page;
  void *mapping = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) {
    std::perror("fake firmware: mmap");
    std::abort();
  }
  uint8_t *base = static_cast<uint8_t *>(mapping);
  mprotect(base + data_pages * page, page, PROT_NONE);
  guarded_mappings.emplace_back(mapping, total);
  // For a size of 0 there is no data page and the result points at the guard page itself, so any
  // access through it crashes.
  uint8_t *copy = base + data_pages * page - size;
  if (size != 0)
    std::memcpy(copy, bytes, size);
  return copy;
}

const EFI_GUID fake_loaded_image_guid = {0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
// LocateDevicePath looks up each candidate handle's own path under this GUID, so a handle without
// such an entry cannot be matched.
const EFI_GUID fake_device_path_guid = {0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
const EFI_GUID fake_global_variable_guid = {0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};

// StdErr keeps pointing at the same output protocol, so code that falls back to it can still
// print.
void fake_remove_con_out() {
  state.system_table->ConOut = nullptr;
  state.system_table->ConsoleOutHandle = nullptr;
}

// The handle is not entered anywhere yet. Until a protocol is installed on it, lookups do not find
// it and DisconnectController refuses it.
EFI_HANDLE fake_new_handle() {
  // A word of its own in the firmware's zone: distinct, below 4 GiB.
  return reinterpret_cast<EFI_HANDLE>(firmware_zone_alloc<uint64_t>());
}

EFI_HANDLE fake_install_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface) {
  if (handle == nullptr)
    handle = fake_new_handle();
  // Installing the same protocol again on a handle swaps the interface in place. Each pair of
  // handle and GUID thus stays unique and keeps its place in the search order.
  for (fake_protocol_entry &entry : state.protocols) {
    if (entry.handle == handle && same_guid(entry.guid, guid)) {
      entry.interface = interface;
      return handle;
    }
  }
  state.protocols.push_back({handle, guid, interface});
  return handle;
}

// Does nothing when the pair is not installed. Removing a handle's last protocol makes the handle
// itself unknown to the services.
void fake_uninstall_protocol(EFI_HANDLE handle, const EFI_GUID &guid) {
  state.protocols.erase(std::remove_if(state.protocols.begin(), state.protocols.end(),
                                       [&](const fake_protocol_entry &entry) {
                                         return entry.handle == handle && same_guid(entry.guid, guid);
                                       }),
                        state.protocols.end());
}

// Packs the nodes one after another, as device paths are laid out in memory, and closes them with
// an end node. The 16-bit length covers header and data, so 16 data bytes give 20, stored as 0x14,
// 0x00; a node can carry at most 65,531 data bytes.
EFI_DEVICE_PATH_PROTOCOL *fake_device_path(const std::vector<fake_device_path_node> &nodes) {
  std::vector<uint8_t> bytes;
  for (const fake_device_path_node &node : nodes) {
    const size_t length = 4 + node.data.size();
    bytes.push_back(node.type);
    bytes.push_back(node.sub_type);
    bytes.push_back(static_cast<uint8_t>(length));
    bytes.push_back(static_cast<uint8_t>(length >> 8));
    bytes.insert(bytes.end(), node.data.begin(), node.data.end());
  }
  bytes.insert(bytes.end(), {0x7F, 0xFF, 0x04, 0x00});
  uint8_t *copy = firmware_zone_alloc<uint8_t>(bytes.size());
  std::memcpy(copy, bytes.data(), bytes.size());
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(copy);
}

// Also makes the new handle the one ExitBootServices expects, so a second call replaces the first
// image in that role.
fake_loaded_image fake_install_loaded_image(const std::u16string &load_options, EFI_HANDLE device_handle) {
  auto *image = firmware_zone_alloc<EFI_LOADED_IMAGE_PROTOCOL>();
  image->Revision = 0x1000;
  image->SystemTable = state.system_table;
  image->DeviceHandle = device_handle;
  // The options are copied without adding a terminator, and the size is in bytes: five characters
  // give 10. A test that wants a terminating zero must include it in the string. An empty string
  // leaves a null pointer and size 0.
  if (!load_options.empty()) {
    CHAR16 *units = firmware_zone_alloc<CHAR16>(load_options.size());
    std::copy(load_options.begin(), load_options.end(), units);
    image->LoadOptions = units;
    image->LoadOptionsSize = static_cast<UINT32>(load_options.size() * sizeof(CHAR16));
  }
  image->ImageCodeType = EfiLoaderCode;
  image->ImageDataType = EfiLoaderData;
  EFI_HANDLE handle = fake_install_protocol(nullptr, fake_loaded_image_guid, image);
  state.image_handle = handle;
  return {handle, image};
}

// A variable is identified by name and GUID together, and setting it again replaces its attributes
// and data. Empty data leaves a variable of length 0 in place, unlike the real SetVariable, which
// would delete it.
void fake_set_variable(const std::u16string &name, const EFI_GUID &guid, UINT32 attributes,
                       const std::vector<uint8_t> &data) {
  for (fake_variable &variable : state.variables) {
    if (variable.name == name && same_guid(variable.guid, guid)) {
      variable.attributes = attributes;
      variable.data = data;
      return;
    }
  }
  state.variables.push_back({name, guid, attributes, data});
}

// For protocols implemented outside this firmware's own tables. The call is neither added to
// state.calls nor seen by the failure rules, so it does not shift the count used by
// fake_fail_nth_call.
void fake_note_protocol_call(const char *what) {
  if (state.boot_services_exited)
    fault(std::string(what) + " after ExitBootServices");
}
