/*
 * Stands in for the firmware's random number and TPM event log protocols and watches pool
 * releases. Each install function starts its state afresh, puts a new protocol structure into low
 * memory and installs it; the callbacks then take their answers from that state and log into it.
 * The FreePool spy works by swapping the pointer in the boot services table, so it must be set up
 * again after a firmware reset. A separate helper places test data right before an inaccessible
 * page.
 */
#include "tests/stub/fake_rng_tcg2.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

fake_rng_state rng;
fake_tcg2_state tcg2;
// The FreePool that was in the table before the spy; spying_free_pool passes each release on to
// it.
EFI_FREE_POOL real_free_pool = nullptr;
std::vector<fake_released_block> released;
// Not reset by fake_install_rng, so successive calls and installs go on with the sequence instead
// of repeating it. It wraps after 255.
uint8_t rng_byte_counter = 0;

EFI_STATUS rng_get_info(EFI_RNG_PROTOCOL *, UINTN *, EFI_RNG_ALGORITHM *) {
  fake_note_protocol_call("EFI_RNG_PROTOCOL.GetInfo");
  return EFI_UNSUPPORTED;
}

EFI_STATUS rng_get_rng(EFI_RNG_PROTOCOL *self, EFI_RNG_ALGORITHM *algorithm, UINTN length, UINT8 *buffer) {
  fake_note_protocol_call("EFI_RNG_PROTOCOL.GetRNG");
  // A wrong This is recorded as a fault, but the call is still answered and logged.
  if (self != rng.protocol)
    fake_firmware().faults.push_back("GetRNG called with another This");
  fake_rng_call call = {};
  call.default_algorithm = algorithm == nullptr;
  if (algorithm != nullptr)
    call.algorithm = *algorithm;
  call.length = length;
  call.buffer = buffer;
  call.status = EFI_SUCCESS;
  // One answer is used up per call: with a single EFI_NOT_READY queued, the first call fails and
  // the second succeeds.
  if (!rng.answers.empty()) {
    call.status = rng.answers.front();
    rng.answers.pop_front();
  }
  if (call.status == EFI_SUCCESS) {
    // Starting from a counter of 0 the bytes are 0x5B, 0x58, 0x59. The call keeps its own copy, so
    // a test can still compare after the stub has wiped the buffer; a failed call writes nothing
    // and keeps none.
    for (UINTN i = 0; i < length; ++i)
      call.bytes.push_back(static_cast<uint8_t>(0x5A ^ ++rng_byte_counter));
    std::memcpy(buffer, call.bytes.data(), length);
  }
  rng.calls.push_back(call);
  return call.status;
}

EFI_STATUS tcg2_get_event_log(EFI_TCG2_PROTOCOL *self, EFI_TCG2_EVENT_LOG_FORMAT format,
                              EFI_PHYSICAL_ADDRESS *location, EFI_PHYSICAL_ADDRESS *last_entry,
                              BOOLEAN *truncated) {
  fake_note_protocol_call("EFI_TCG2_PROTOCOL.GetEventLog");
  if (self != tcg2.protocol)
    fake_firmware().faults.push_back("GetEventLog called with another This");
  // Logged before the format is judged, so unsupported formats show up in the list too.
  tcg2.formats_asked.push_back(format);
  fake_event_log_answer answer;
  if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2)
    answer = tcg2.tcg_1_2;
  else if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2)
    answer = tcg2.tcg_2;
  else
    return EFI_INVALID_PARAMETER;
  *location = answer.location;
  *last_entry = answer.last_entry;
  *truncated = answer.truncated;
  return answer.status;
}

EFI_STATUS spying_free_pool(VOID *buffer) {
  fake_released_block block = {reinterpret_cast<uintptr_t>(buffer), {}};
  // Only a live block has a known size. A pointer that matches none, such as one already released,
  // is logged with no bytes.
  for (const fake_pool_block &pool : fake_firmware().pool_blocks)
    if (pool.live && pool.address == block.address) {
      const uint8_t *bytes = static_cast<const uint8_t *>(buffer);
      block.bytes.assign(bytes, bytes + pool.size);
    }
  // The copy is made and stored before the real release, after which the contents can no longer be
  // relied on.
  released.push_back(block);
  return real_free_pool(buffer);
}

} // namespace

fake_rng_state &fake_install_rng() {
  // Assigns to the one shared object, so references from earlier installs stay valid but show the
  // new state, with queued answers and logged calls gone.
  rng = fake_rng_state{};
  rng.protocol = static_cast<EFI_RNG_PROTOCOL *>(fake_low_alloc(sizeof(EFI_RNG_PROTOCOL)));
  rng.protocol->GetInfo = rng_get_info;
  rng.protocol->GetRNG = rng_get_rng;
  fake_install_protocol(nullptr, EFI_GUID(EFI_RNG_PROTOCOL_GUID), rng.protocol);
  return rng;
}

fake_tcg2_state &fake_install_tcg2() {
  tcg2 = fake_tcg2_state{};
  tcg2.protocol = static_cast<EFI_TCG2_PROTOCOL *>(fake_low_alloc(sizeof(EFI_TCG2_PROTOCOL)));
  // Leaves every member but GetEventLog null.
  std::memset(tcg2.protocol, 0, sizeof(EFI_TCG2_PROTOCOL));
  tcg2.protocol->GetEventLog = tcg2_get_event_log;
  fake_install_protocol(nullptr, EFI_GUID(EFI_TCG2_PROTOCOL_GUID), tcg2.protocol);
  return tcg2;
}

fake_rng_state &fake_rng() { return rng; }

fake_tcg2_state &fake_tcg2() { return tcg2; }

void fake_spy_on_releases() {
  released.clear();
  EFI_BOOT_SERVICES *services = fake_firmware().boot_services;
  // On a second call the spy may already be in place; saving it as the real function would make
  // spying_free_pool call itself without end.
  if (services->FreePool != spying_free_pool)
    real_free_pool = services->FreePool;
  services->FreePool = spying_free_pool;
}

const std::vector<fake_released_block> &fake_released_blocks() { return released; }

uint8_t *fake_low_guarded_copy(const std::vector<uint8_t> &bytes) {
  // Below the fake firmware's arena (0x40000000).
  static uintptr_t cursor = 0x30000000;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // With 4096-byte pages, 5000 bytes take two data pages and one guard page, 12288 in all, and the
  // copy starts at offset 3192. An empty vector maps the guard page alone and returns its address.
  // The start is thus only as aligned as the size allows.
  const size_t data_pages = (bytes.size() + page - 1) / page;
  const size_t total = (data_pages + 1) * page;
  if (cursor + total > 0x40000000) {
    std::fprintf(stderr, "fake_low_guarded_copy: out of room\n");
    std::abort();
  }
  // MAP_FIXED_NOREPLACE fails rather than replacing an existing mapping. A kernel that doesn't
  // know the flag treats the address as a hint, which is why the result is compared with cursor
  // and not just with MAP_FAILED.
  void *mapping = mmap(reinterpret_cast<void *>(cursor), total, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (mapping != reinterpret_cast<void *>(cursor)) {
    std::perror("fake_low_guarded_copy: mmap");
    std::abort();
  }
  // Only moves up, and nothing is unmapped, so earlier copies keep their addresses.
  cursor += total;
  uint8_t *base = static_cast<uint8_t *>(mapping);
  mprotect(base + data_pages * page, page, PROT_NONE);
  uint8_t *copy = base + data_pages * page - bytes.size();
  if (!bytes.empty())
    std::memcpy(copy, bytes.data(), bytes.size());
  return copy;
}
