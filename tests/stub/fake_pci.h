// Fake PCI functions behind EFI_PCI_IO_PROTOCOL for the bus-master tests:
// each has a bus number, a class word and a Command register, answers
// configuration reads and writes of those two 16-bit fields, and records
// what was written. Every member notes its use first, so that a use after
// ExitBootServices is a fault.
#ifndef KELVO_TESTS_STUB_FAKE_PCI_H
#define KELVO_TESTS_STUB_FAKE_PCI_H

#include "stub/uefi_pci_io.h"
#include "tests/stub/fake_firmware.h"

#include <vector>

struct fake_pci_function {
  EFI_PCI_IO_PROTOCOL protocol; // the interface the firmware hands out
  EFI_HANDLE handle;
  UINTN bus;
  UINT16 class_word;
  UINT16 command;
  EFI_STATUS location_status;
  EFI_STATUS class_read_status;
  EFI_STATUS command_read_status;
  EFI_STATUS write_status;
  std::vector<UINT16> writes;        // Command values written, failed writes too
  std::vector<size_t> write_at_call; // the firmware's call count at each write
  uint32_t other_accesses;           // widths, counts or offsets other than expected
};

extern const EFI_GUID fake_pci_io_guid;

// A function installed on a new handle; the record lives until the next
// fake_pci_reset().
fake_pci_function &fake_pci_add(UINTN bus, UINT16 class_word, UINT16 command = 0x0007);
void fake_pci_reset();

#endif
