/*
 * Serves PCI configuration access and locations from records that tests fill in and change.
 * fake_pci_add installs each record's own protocol member as the interface, so function_of can
 * find the record by comparing addresses. Reads and writes pass through config_access, which notes
 * the call, finds the record and checks the shape of the access before any status or value is
 * looked at. The records must outlive their handles' use, so fake_pci_reset belongs with a reset
 * of the firmware.
 */
#include "tests/stub/fake_pci.h"

#include <cstring>
#include <deque>

namespace {

// A deque, because emplace_back leaves earlier elements where they are: the installed interface
// pointers and the references fake_pci_add returned both point into them.
std::deque<fake_pci_function> functions;

// The function whose interface is self; a This that is no function's is
// misuse.
fake_pci_function *function_of(EFI_PCI_IO_PROTOCOL *self) {
  for (fake_pci_function &function : functions)
    if (&function.protocol == self)
      return &function;
  fake_firmware().faults.push_back("PCI I/O call with a This that is no PCI function's");
  return nullptr;
}

// The function of a configuration access of one 16-bit field at offset,
// which must be one this fake answers; null, with the access counted as
// another, when it is not.
fake_pci_function *config_access(const char *what, EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                                 UINTN count, bool offset_answered) {
  fake_note_protocol_call(what);
  fake_pci_function *function = function_of(self);
  // A wrong This is already a fault and has no record to count on. A 32-bit read at 0x04, or two
  // 16-bit units there, adds one to other_accesses and the caller answers EFI_UNSUPPORTED.
  if (function != nullptr && (width != EfiPciIoWidthUint16 || count != 1 || !offset_answered)) {
    ++function->other_accesses;
    return nullptr;
  }
  return function;
}

EFI_STATUS pci_read(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count,
                    VOID *buffer) {
  fake_pci_function *function =
      config_access("PciIo.Pci.Read", self, width, count, offset == 0x04 || offset == 0x0a);
  if (function == nullptr)
    return EFI_UNSUPPORTED;
  // The two fields fail independently, and a failing read leaves the buffer untouched.
  const EFI_STATUS status = offset == 0x0a ? function->class_read_status : function->command_read_status;
  if (EFI_ERROR(status))
    return status;
  const UINT16 value = offset == 0x0a ? function->class_word : function->command;
  std::memcpy(buffer, &value, sizeof value);
  return EFI_SUCCESS;
}

EFI_STATUS pci_write(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count,
                     VOID *buffer) {
  // Only the Command register at 0x04 can be written; a write to the class word at 0x0a counts
  // among the other accesses.
  fake_pci_function *function = config_access("PciIo.Pci.Write", self, width, count, offset == 0x04);
  if (function == nullptr)
    return EFI_UNSUPPORTED;
  UINT16 value;
  std::memcpy(&value, buffer, sizeof value);
  // Logged before the status is looked at, so writes and write_at_call stay equally long and show
  // refused attempts too.
  function->writes.push_back(value);
  function->write_at_call.push_back(fake_firmware().calls.size());
  if (EFI_ERROR(function->write_status))
    return function->write_status;
  // Reached only by a successful write, so a later read at 0x04 gives the new value, and after a
  // failed one still the old.
  function->command = value;
  return EFI_SUCCESS;
}

// Segment 0, device 3 and function 0 are the same for every record, so only the bus tells two of
// them apart. On failure no output is written.
EFI_STATUS get_location(EFI_PCI_IO_PROTOCOL *self, UINTN *segment, UINTN *bus, UINTN *device, UINTN *function_number) {
  fake_note_protocol_call("PciIo.GetLocation");
  fake_pci_function *function = function_of(self);
  if (function == nullptr)
    return EFI_INVALID_PARAMETER;
  if (EFI_ERROR(function->location_status))
    return function->location_status;
  *segment = 0;
  *bus = function->bus;
  *device = 3;
  *function_number = 0;
  return EFI_SUCCESS;
}

} // namespace

const EFI_GUID fake_pci_io_guid = EFI_PCI_IO_PROTOCOL_GUID_INIT;

fake_pci_function &fake_pci_add(UINTN bus, UINT16 class_word, UINT16 command) {
  functions.emplace_back();
  fake_pci_function &function = functions.back();
  // Members not set below stay null, so only Read, Write and GetLocation can be called.
  std::memset(&function.protocol, 0, sizeof function.protocol);
  function.protocol.Pci.Read = pci_read;
  function.protocol.Pci.Write = pci_write;
  function.protocol.GetLocation = get_location;
  function.bus = bus;
  function.class_word = class_word;
  function.command = command;
  function.location_status = EFI_SUCCESS;
  function.class_read_status = EFI_SUCCESS;
  function.command_read_status = EFI_SUCCESS;
  function.write_status = EFI_SUCCESS;
  function.other_accesses = 0;
  function.handle = fake_install_protocol(nullptr, fake_pci_io_guid, &function.protocol);
  return function;
}

// Handles are not uninstalled here, so the firmware's database still points at the destroyed
// records until it is reset as well.
void fake_pci_reset() { functions.clear(); }
