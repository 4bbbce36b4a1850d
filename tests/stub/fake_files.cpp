/*
 * Plays the firmware's file system and LoadFile2 protocols for the stub's tests, with file
 * contents held in memory. All functions share one state: the files, handles and providers, the
 * queued failures and the log of calls. A working protocol member first opens a call record, which
 * lets a queued failure answer in its place, then acts and closes the record with its status.
 * Misuse is added to the fake firmware's fault list rather than stopping the run.
 * fake_files_reset() has to run before a volume is used, because it is what fills in the volume's
 * OpenVolume pointer.
 */
#include "tests/stub/fake_files.h"

#include <algorithm>
#include <cstring>

const EFI_GUID fake_simple_file_system_guid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
const EFI_GUID fake_load_file2_guid = EFI_LOAD_FILE2_PROTOCOL_GUID;

namespace {

const EFI_GUID file_info_guid = EFI_FILE_INFO_ID;
const EFI_GUID initrd_media_guid = KELVO_EFI_INITRD_MEDIA_GUID;

// Addresses inside handles and providers are given out as protocol pointers, so both containers
// must keep their elements in place as they grow.
fake_file_state files_state;

void fault(const std::string &text) { fake_firmware().faults.push_back(text); }

// Starts the record of a call; true when a rule answers it, with the rule's
// status in *status.
bool begin_call(fake_file_member member, int32_t handle, EFI_STATUS *status) {
  fake_file_call call = {};
  call.number = static_cast<uint32_t>(files_state.calls.size() + 1);
  call.member = member;
  call.handle = handle;
  // Rules are tried in the order they were added and the first one that is due answers. With none
  // due, *status stays unset, so callers may read it only after a true result.
  bool fired = false;
  for (size_t r = 0; r < files_state.failures.size(); ++r) {
    fake_file_failure &rule = files_state.failures[r];
    if (rule.member != fake_file_member::any && rule.member != member)
      continue;
    if (rule.calls_to_pass > 0) {
      // A matching rule that is not yet due counts this call and lets the search go on. Rules
      // behind the one that fires do not count the call, since the loop ends there.
      --rule.calls_to_pass;
      continue;
    }
    fired = true;
    *status = rule.status;
    call.status = rule.status;
    call.injected = true;
    ++files_state.injected_failures;
    // A rule answers a single call. The loop has to stop after the erase, because the reference to
    // the rule is no longer valid.
    files_state.failures.erase(files_state.failures.begin() + static_cast<std::ptrdiff_t>(r));
    break;
  }
  // The record is added last, and the members fill in the rest through calls.back().
  files_state.calls.push_back(call);
  return fired;
}

EFI_STATUS end_call(EFI_STATUS status) {
  // Relies on the newest record being the current call's, so a member must not start another call
  // before it ends its own.
  files_state.calls.back().status = status;
  return status;
}

// Compares addresses without reading through the pointer, so a pointer that is no handle is
// harmless here. Closed handles are found as well.
int32_t handle_index(const EFI_FILE_PROTOCOL *protocol) {
  for (size_t i = 0; i < files_state.handles.size(); ++i)
    if (&files_state.handles[i].protocol == protocol)
      return static_cast<int32_t>(i);
  return -1;
}

// The handle of This, or null (with a fault) when it is none or closed.
fake_file_handle *live_handle(EFI_FILE_PROTOCOL *protocol, const char *member) {
  const int32_t index = handle_index(protocol);
  if (index < 0) {
    fault(std::string(member) + " on no file handle");
    return nullptr;
  }
  fake_file_handle &handle = files_state.handles[static_cast<size_t>(index)];
  // Closed handles keep their slot until the reset, which is how use after Close is told apart
  // from a pointer that was never a handle.
  if (!handle.open) {
    fault(std::string(member) + " on a closed file handle");
    return nullptr;
  }
  return &handle;
}

// The firmware writes `size` bytes at `address`: they must lie in pages the
// stub holds.
void check_page_write(uint64_t address, uint64_t size, const char *member) {
  if (size == 0)
    return;
  // The write has to fit in a single range; one that spans two adjoining ranges is reported. Its
  // end may touch the range's end: one page at 0x1000 accepts 0x1000 bytes at 0x1000.
  for (const fake_page_range &range : fake_firmware().live_pages)
    if (address >= range.address && address + size <= range.address + range.pages * EFI_PAGE_SIZE)
      return;
  fault(std::string(member) + " of " + std::to_string(size) + " bytes at " + std::to_string(address) +
        " outside the pages held");
}

// The size shown by GetInfo can be set apart from the contents. Read goes by the bytes alone, so a
// test can have a file that is shorter or longer than it claims.
uint64_t file_size(const fake_file &file) { return file.size_given ? file.size : file.bytes.size(); }

EFI_STATUS file_open(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **new_handle, CHAR16 *name, UINT64 mode,
                       UINT64 attributes);
EFI_STATUS file_close(EFI_FILE_PROTOCOL *This);
EFI_STATUS file_read(EFI_FILE_PROTOCOL *This, UINTN *size, VOID *buffer);
EFI_STATUS file_get_info(EFI_FILE_PROTOCOL *This, EFI_GUID *type, UINTN *size, VOID *buffer);

// Members the stub must not call.
EFI_STATUS unexpected_file_member(EFI_FILE_PROTOCOL *This) {
  (void)This;
  fault("a file member the stub has no use for");
  return EFI_UNSUPPORTED;
}

// file is an index into files_state.files, or -1 for the root directory. The handle starts open,
// and Delete and Flush are wired to report a fault.
fake_file_handle *new_handle(int32_t file) {
  files_state.handles.emplace_back();
  fake_file_handle &handle = files_state.handles.back();
  handle = {};
  handle.protocol.Revision = 0x00010000;
  handle.protocol.Open = file_open;
  handle.protocol.Close = file_close;
  handle.protocol.Delete = unexpected_file_member;
  handle.protocol.Read = file_read;
  handle.protocol.GetInfo = file_get_info;
  handle.protocol.Flush = unexpected_file_member;
  handle.file = file;
  handle.open = true;
  return &handle;
}

EFI_STATUS open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **root) {
  fake_note_protocol_call("OpenVolume");
  EFI_STATUS status;
  // A queued failure answers before the arguments are checked, so no handle is made.
  if (begin_call(fake_file_member::OpenVolume, -1, &status))
    return status;
  if (This != &files_state.volume.protocol || root == nullptr) {
    fault("OpenVolume on no volume or without a place for the root");
    return end_call(EFI_INVALID_PARAMETER);
  }
  fake_file_handle *handle = new_handle(-1);
  // The call began with handle -1, as the root had none yet; now the record gets the new handle's
  // index.
  files_state.calls.back().handle = static_cast<int32_t>(files_state.handles.size() - 1);
  *root = &handle->protocol;
  return end_call(EFI_SUCCESS);
}

EFI_STATUS file_open(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **opened, CHAR16 *name, UINT64 mode,
                       UINT64 attributes) {
  fake_note_protocol_call("Open");
  EFI_STATUS status;
  const bool fired = begin_call(fake_file_member::Open, handle_index(This), &status);
  // The reference stays good because new_handle() adds to the handles, not to the call log.
  fake_file_call &call = files_state.calls.back();
  call.asked = mode;
  // For Open, the asked and reported fields hold the mode and the attributes instead of sizes.
  call.reported = attributes;
  std::u16string wanted;
  for (const CHAR16 *unit = name; unit != nullptr && *unit != 0; ++unit)
    wanted.push_back(static_cast<char16_t>(*unit));
  // Name and mode are recorded before an injected failure returns, so a test can see what a failed
  // Open wanted.
  call.name = wanted;
  if (fired)
    return status;
  fake_file_handle *directory = live_handle(This, "Open");
  if (directory == nullptr || opened == nullptr || name == nullptr)
    return end_call(EFI_INVALID_PARAMETER);
  // Only the root has a negative index, so paths must always be opened from the root.
  if (directory->file >= 0) {
    fault("Open relative to a file that is no directory");
    return end_call(EFI_INVALID_PARAMETER);
  }
  for (size_t i = 0; i < files_state.files.size(); ++i) {
    // The whole path is compared unit by unit: case and every backslash have to match the name the
    // test gave.
    if (files_state.files[i].name == wanted) {
      fake_file_handle *handle = new_handle(static_cast<int32_t>(i));
      *opened = &handle->protocol;
      return end_call(EFI_SUCCESS);
    }
  }
  return end_call(EFI_NOT_FOUND);
}

EFI_STATUS file_close(EFI_FILE_PROTOCOL *This) {
  fake_note_protocol_call("Close");
  EFI_STATUS status;
  const bool fired = begin_call(fake_file_member::Close, handle_index(This), &status);
  // Close always closes; a rule changes only the status it answers.
  fake_file_handle *handle = live_handle(This, "Close");
  // With no live handle the fault is already recorded, and a second Close ends in
  // EFI_INVALID_PARAMETER.
  if (handle != nullptr)
    handle->open = false;
  if (fired)
    return status;
  return end_call(handle != nullptr ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
}

EFI_STATUS file_get_info(EFI_FILE_PROTOCOL *This, EFI_GUID *type, UINTN *size, VOID *buffer) {
  fake_note_protocol_call("GetInfo");
  EFI_STATUS status;
  const bool fired = begin_call(fake_file_member::GetInfo, handle_index(This), &status);
  // Taken now because *size is overwritten further down with the size needed.
  files_state.calls.back().asked = size != nullptr ? *size : 0;
  if (fired)
    return status;
  fake_file_handle *handle = live_handle(This, "GetInfo");
  if (handle == nullptr || type == nullptr || size == nullptr)
    return end_call(EFI_INVALID_PARAMETER);
  if (std::memcmp(type, &file_info_guid, sizeof file_info_guid) != 0) {
    fault("GetInfo of another information type");
    return end_call(EFI_UNSUPPORTED);
  }
  if (handle->file < 0) {
    fault("GetInfo of the root directory");
    return end_call(EFI_UNSUPPORTED);
  }
  const fake_file &file = files_state.files[static_cast<size_t>(handle->file)];
  // The record carries the file's own name, without the directories.
  const size_t slash = file.name.rfind(u'\\');
  const std::u16string own_name = slash == std::u16string::npos ? file.name : file.name.substr(slash + 1);
  // The name follows the fixed part of the record and includes its NUL: "initrd" adds 7 * 2 = 14
  // bytes.
  const UINTN needed = static_cast<UINTN>(sizeof(EFI_FILE_INFO) + (own_name.size() + 1) * sizeof(CHAR16));
  const UINTN offered = *size;
  *size = needed;
  files_state.calls.back().reported = needed;
  // *size already holds the needed size, so a caller can ask with 0, allocate and call again. The
  // size is checked before the buffer, which lets that first call pass a null buffer.
  if (offered < needed)
    return end_call(EFI_BUFFER_TOO_SMALL);
  if (buffer == nullptr)
    return end_call(EFI_INVALID_PARAMETER);
  EFI_FILE_INFO info = {};
  info.Size = needed;
  info.FileSize = file_size(file);
  // Rounds up to a multiple of 512: 513 bytes give 1024, while 512 stays 512.
  info.PhysicalSize = (file_size(file) + 511) & ~511ull;
  info.CreateTime.Year = 2026;
  std::memcpy(buffer, &info, sizeof info);
  CHAR16 *name = reinterpret_cast<CHAR16 *>(static_cast<uint8_t *>(buffer) + sizeof info);
  std::copy(own_name.begin(), own_name.end(), name);
  name[own_name.size()] = 0;
  return end_call(EFI_SUCCESS);
}

EFI_STATUS file_read(EFI_FILE_PROTOCOL *This, UINTN *size, VOID *buffer) {
  fake_note_protocol_call("Read");
  EFI_STATUS status;
  const bool fired = begin_call(fake_file_member::Read, handle_index(This), &status);
  fake_file_call &call = files_state.calls.back();
  call.asked = size != nullptr ? *size : 0;
  call.address = reinterpret_cast<uintptr_t>(buffer);
  if (fired)
    return status;
  fake_file_handle *handle = live_handle(This, "Read");
  if (handle == nullptr || size == nullptr || buffer == nullptr)
    return end_call(EFI_INVALID_PARAMETER);
  if (handle->file < 0) {
    fault("Read of the root directory");
    return end_call(EFI_UNSUPPORTED);
  }
  const fake_file &file = files_state.files[static_cast<size_t>(handle->file)];
  // Counts only the reads that get this far; an injected failure or a bad argument does not add to
  // it.
  ++handle->reads;
  // From this read on the call claims success with misread_count bytes but touches neither the
  // buffer nor the position. With misread_from at 2 the first read is still normal. The count may
  // even exceed what was asked.
  if (file.misread_from != 0 && handle->reads >= file.misread_from) {
    *size = file.misread_count;
    call.reported = *size;
    return end_call(EFI_SUCCESS);
  }
  // The comparison keeps the unsigned subtraction from wrapping. At the end of the file nothing is
  // left, and the read succeeds with a size of 0.
  const uint64_t left = file.bytes.size() > handle->position ? file.bytes.size() - handle->position : 0;
  uint64_t count = std::min<uint64_t>(*size, left);
  // Caps each read to force short ones: a 10-byte file with a chunk of 4 is delivered as 4, 4, 2
  // and then 0 bytes.
  if (file.read_chunk != 0)
    count = std::min<uint64_t>(count, file.read_chunk);
  check_page_write(reinterpret_cast<uintptr_t>(buffer), count, "Read");
  std::memcpy(buffer, file.bytes.data() + handle->position, count);
  // The position belongs to the handle, so two handles on the same file read independently.
  handle->position += count;
  *size = static_cast<UINTN>(count);
  call.reported = count;
  return end_call(EFI_SUCCESS);
}

EFI_STATUS load_file(EFI_LOAD_FILE2_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *path, BOOLEAN boot_policy,
                     UINTN *size, VOID *buffer) {
  fake_note_protocol_call("LoadFile");
  EFI_STATUS status;
  const bool fired = begin_call(fake_file_member::LoadFile, -1, &status);
  fake_file_call &call = files_state.calls.back();
  call.asked = size != nullptr ? *size : 0;
  call.address = reinterpret_cast<uintptr_t>(buffer);
  // Packs the node's type and subtype into one number, so the end node 0x7F, 0xFF is recorded as
  // 0x7FFF. A null path gives 0.
  call.path_node = path != nullptr ? (static_cast<uint32_t>(path->Type) << 8 | path->SubType) : 0;
  call.boot_policy = boot_policy != 0;
  if (fired)
    return status;
  fake_load_file2 *provider = nullptr;
  // The provider is found by its protocol's address, since several can be installed at once.
  for (fake_load_file2 &candidate : files_state.providers)
    if (&candidate.protocol == This)
      provider = &candidate;
  if (provider == nullptr || size == nullptr) {
    fault("LoadFile on no provider or without a size");
    return end_call(EFI_INVALID_PARAMETER);
  }
  const UINTN length = static_cast<UINTN>(provider->bytes.size());
  // A null buffer is the size query. Its size and status can both be set by the test, so the
  // answer may disagree with the load that follows.
  if (buffer == nullptr) {
    *size = provider->query_size_given ? provider->query_size : length;
    call.reported = *size;
    return end_call(provider->query_status);
  }
  // Compared with the real length, not with the size the query gave. A provider of 100 bytes whose
  // query answers 60 refuses a 60-byte buffer and reports 100.
  if (*size < length) {
    *size = length;
    call.reported = *size;
    return end_call(EFI_BUFFER_TOO_SMALL);
  }
  check_page_write(reinterpret_cast<uintptr_t>(buffer), length, "LoadFile");
  // The full length is copied even when loaded_size makes the call report another count.
  std::memcpy(buffer, provider->bytes.data(), length);
  *size = provider->loaded_size_given ? provider->loaded_size : length;
  call.reported = *size;
  return end_call(EFI_SUCCESS);
}

} // namespace

// Clears only this state. Protocols installed in the fake firmware and faults recorded there are
// not touched, and protocol pointers from earlier handles and providers become invalid.
fake_file_state &fake_files_reset() {
  files_state.files.clear();
  files_state.handles.clear();
  files_state.providers.clear();
  files_state.failures.clear();
  files_state.calls.clear();
  files_state.injected_failures = 0;
  files_state.volume = {};
  files_state.volume.protocol.Revision = 0x00010000;
  files_state.volume.protocol.OpenVolume = open_volume;
  return files_state;
}

fake_file_state &fake_files() { return files_state; }

EFI_HANDLE fake_install_volume(const std::vector<fake_file> &files, EFI_HANDLE device) {
  // There is one volume, so a second call replaces the files of the first, and handles still open
  // would then index into the new list.
  files_state.files = files;
  return fake_install_protocol(device, fake_simple_file_system_guid, &files_state.volume.protocol);
}

fake_file text_file(const std::u16string &name, const std::string &bytes) {
  fake_file file;
  file.name = name;
  file.bytes.assign(bytes.begin(), bytes.end());
  return file;
}

fake_file pattern_file(const std::u16string &name, uint32_t size, uint8_t seed) {
  fake_file file;
  file.name = name;
  file.bytes.resize(size);
  // Byte i is i * 7 + seed modulo 256: seed 1 gives 1, 8, 15. As 7 is odd, the pattern repeats
  // only after 256 bytes, so data copied to a wrong offset shows unless it is off by a multiple of
  // 256.
  for (uint32_t i = 0; i < size; ++i)
    file.bytes[i] = static_cast<uint8_t>(i * 7 + seed);
  return file;
}

// The path has a vendor media node whose data is the 16-byte initrd GUID.
EFI_DEVICE_PATH_PROTOCOL *fake_initrd_media_path() {
  std::vector<uint8_t> guid(16);
  std::memcpy(guid.data(), &initrd_media_guid, 16);
  return fake_device_path({{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, guid}});
}

// A null path means the usual initrd path. The provider returned stays owned by the shared state,
// and a test can change its sizes and query status before the stub calls it.
fake_load_file2 *fake_install_initrd_provider(const std::vector<uint8_t> &bytes, EFI_DEVICE_PATH_PROTOCOL *path) {
  files_state.providers.emplace_back();
  fake_load_file2 *provider = &files_state.providers.back();
  provider->protocol.LoadFile = load_file;
  provider->bytes = bytes;
  EFI_HANDLE handle = fake_install_protocol(nullptr, fake_device_path_guid,
                                            path != nullptr ? path : fake_initrd_media_path());
  // LoadFile2 goes on the same handle as the device path, so that looking up the path leads to
  // this provider.
  fake_install_protocol(handle, fake_load_file2_guid, &provider->protocol);
  return provider;
}

// nth counts matching calls from now on, starting at 1. An nth of 3 is stored as 2 calls to pass,
// so the third one fails; 0 acts like 1.
void fake_fail_file_call(fake_file_member member, uint32_t nth, EFI_STATUS status) {
  files_state.failures.push_back({member, nth > 0 ? nth - 1 : 0, status});
}

// Returns copies in call order, including the calls that an injected failure answered.
std::vector<fake_file_call> fake_file_calls_of(fake_file_member member) {
  std::vector<fake_file_call> result;
  for (const fake_file_call &call : files_state.calls)
    if (call.member == member)
      result.push_back(call);
  return result;
}

// The root directory's handle counts too, so 0 means that the stub closed the volume as well as
// its files.
size_t fake_open_file_count() {
  return static_cast<size_t>(std::count_if(files_state.handles.begin(), files_state.handles.end(),
                                           [](const fake_file_handle &handle) { return handle.open; }));
}
