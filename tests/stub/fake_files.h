// Fake file protocols for host tests of the stub's file loading: a Simple
// File System volume of named files, and a Load File 2 provider of the
// initial RAM disk on the initrd vendor media path. Both sit in the fake
// firmware's handle database and keep their own records; every member first
// calls fake_note_protocol_call, and misuse (a call on a closed file, a
// second Close, a write past the buffer offered) is recorded in the fake
// firmware's `faults`.
#ifndef KELVO_TESTS_STUB_FAKE_FILES_H
#define KELVO_TESTS_STUB_FAKE_FILES_H

#include "stub/uefi_file.h"
#include "tests/stub/fake_firmware.h"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

enum class fake_file_member : uint32_t {
  OpenVolume,
  Open,
  GetInfo,
  Read,
  Close,
  LoadFile,
  any, // in failure rules: every member
};

// One recorded protocol call, with its arguments by member:
//   Open: the name, asked = open mode, reported = attributes
//   GetInfo: asked = the buffer size offered, reported = the size returned
//   Read: asked = the count asked for, reported = the count reported,
//         address = the buffer
//   LoadFile: asked = the size offered, reported = the size returned,
//         address = the buffer (0 for none), path_node = the type and
//         sub-type of the path's first node (type << 8 | sub-type),
//         boot_policy
struct fake_file_call {
  uint32_t number; // 1-based, over all protocol calls since the reset
  fake_file_member member;
  int32_t handle; // index into fake_file_state::handles; -1 for none
  std::u16string name;
  uint64_t asked;
  uint64_t reported;
  uint64_t address;
  uint32_t path_node;
  bool boot_policy;
  EFI_STATUS status;
  bool injected;
};

struct fake_file {
  std::u16string name; // as Open must be asked for it, with backslashes
  std::vector<uint8_t> bytes;
  // GetInfo's FileSize when set; else the length of bytes.
  bool size_given = false;
  uint64_t size = 0;
  // Most bytes one Read hands over (0: as many as asked).
  uint32_t read_chunk = 0;
  // From the nth Read of this file on (1-based, 0: never), Read reports
  // success with `misread_count` bytes and moves nothing.
  uint32_t misread_from = 0;
  uint32_t misread_count = 0;
};

// An open file or the root directory, as handed to the stub. The protocol
// is the first member, so the stub's This finds the record.
struct fake_file_handle {
  EFI_FILE_PROTOCOL protocol;
  int32_t file; // index into fake_file_state::files; -1 for the root
  uint64_t position;
  uint32_t reads;
  bool open;
};

struct fake_file_volume {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol;
};

struct fake_load_file2 {
  EFI_LOAD_FILE2_PROTOCOL protocol;
  std::vector<uint8_t> bytes;
  EFI_STATUS query_status = EFI_BUFFER_TOO_SMALL; // the answer to the length query
  // The length the query reports, and the one the second call reports
  // when set; else the length of bytes.
  bool query_size_given = false;
  UINTN query_size = 0;
  bool loaded_size_given = false;
  UINTN loaded_size = 0;
};

// The nth matching call (1-based) answers `status` without effect.
struct fake_file_failure {
  fake_file_member member;
  uint32_t calls_to_pass;
  EFI_STATUS status;
};

struct fake_file_state {
  fake_file_volume volume = {};
  std::vector<fake_file> files;
  std::deque<fake_file_handle> handles; // every handle ever opened, in order
  std::deque<fake_load_file2> providers;
  std::vector<fake_file_failure> failures;
  std::vector<fake_file_call> calls;
  uint32_t injected_failures = 0;
};

extern const EFI_GUID fake_simple_file_system_guid;
extern const EFI_GUID fake_load_file2_guid;

// Forgets every file, handle, provider, rule and record; call after
// fake_firmware_reset.
fake_file_state &fake_files_reset();
fake_file_state &fake_files();

// A volume with these files, its Simple File System protocol installed on
// device (a new handle when null); returns the device handle.
EFI_HANDLE fake_install_volume(const std::vector<fake_file> &files, EFI_HANDLE device = nullptr);
fake_file text_file(const std::u16string &name, const std::string &bytes);
// A file of size bytes whose byte i is (i * 7 + seed) & 0xFF.
fake_file pattern_file(const std::u16string &name, uint32_t size, uint8_t seed);

// A Load File 2 provider of bytes on a new handle whose device path is the
// initrd vendor media node (or `path` when given); returns it for tuning.
fake_load_file2 *fake_install_initrd_provider(const std::vector<uint8_t> &bytes,
                                              EFI_DEVICE_PATH_PROTOCOL *path = nullptr);
EFI_DEVICE_PATH_PROTOCOL *fake_initrd_media_path();

void fake_fail_file_call(fake_file_member member, uint32_t nth, EFI_STATUS status);

std::vector<fake_file_call> fake_file_calls_of(fake_file_member member);
size_t fake_open_file_count(); // handles, the root included, not yet closed

#endif
