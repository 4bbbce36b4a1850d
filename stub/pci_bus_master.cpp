// Drivers off bus 0 are disconnected first, so that none of them starts DMA
// again after its bridge has stopped forwarding it; display controllers keep
// theirs, so that the console stays. Bus Master Enable is then cleared on
// every bridge, which stops DMA from everything behind it.
#include "stub/pci_bus_master.h"

#include "stub/firmware.h"
#include "stub/log.h"
#include "stub/uefi_pci_io.h"

static const UINT32 command_offset = 0x04;
// A 16-bit read here takes the subclass as the low byte and the base class as the high one, so
// 0x0604 means base class 6, subclass 4.
static const UINT32 class_offset = 0x0a;
static const UINT16 bus_master_enable = 1u << 2;
static const UINT16 class_vga_display = 0x0300;
static const UINT16 class_pci_bridge = 0x0604;

static EFI_PCI_IO_PROTOCOL *pci_io_of(EFI_HANDLE handle) {
  EFI_GUID guid = EFI_PCI_IO_PROTOCOL_GUID_INIT;
  VOID *interface = nullptr;
  if (EFI_ERROR(boot_services()->HandleProtocol(handle, &guid, &interface)))
    return nullptr;
  return static_cast<EFI_PCI_IO_PROTOCOL *>(interface);
}

// On false the value may be unset, so callers test the result before they look at it.
static bool read_config16(EFI_PCI_IO_PROTOCOL *pci_io, UINT32 offset, UINT16 *value) {
  return !EFI_ERROR(pci_io->Pci.Read(pci_io, EfiPciIoWidthUint16, offset, 1, value));
}

static void disconnect_off_bus_zero(EFI_HANDLE handle) {
  EFI_PCI_IO_PROTOCOL *pci_io = pci_io_of(handle);
  if (pci_io == nullptr)
    return;
  UINTN segment, bus, device, function;
  // A function whose location or class cannot be read keeps its drivers.
  if (EFI_ERROR(pci_io->GetLocation(pci_io, &segment, &bus, &device, &function)) || bus == 0)
    return;
  UINT16 class_word;
  if (!read_config16(pci_io, class_offset, &class_word) || class_word == class_vga_display)
    return;
  // With no driver and no child named, all drivers managing the handle are disconnected. The
  // status is ignored, so a refusal does not hold up the other handles.
  boot_services()->DisconnectController(handle, nullptr, nullptr);
}

static void stop_bridge(EFI_HANDLE handle) {
  EFI_PCI_IO_PROTOCOL *pci_io = pci_io_of(handle);
  if (pci_io == nullptr)
    return;
  UINT16 class_word, command;
  if (!read_config16(pci_io, class_offset, &class_word) || class_word != class_pci_bridge)
    return;
  if (!read_config16(pci_io, command_offset, &command) || (command & bus_master_enable) == 0)
    return;
  // Clears bit 2 alone: 0x0007 becomes 0x0003. The write is 16 bits wide to stay off the status
  // register in the next two bytes, where writing ones clears flags.
  command = static_cast<UINT16>(command & ~bus_master_enable);
  if (EFI_ERROR(pci_io->Pci.Write(pci_io, EfiPciIoWidthUint16, command_offset, 1, &command)))
    log_message("\0013ERROR: Failed to disable PCI busmastering\n");
}

void stop_bridge_bus_mastering() {
  EFI_BOOT_SERVICES *services = boot_services();
  EFI_GUID guid = EFI_PCI_IO_PROTOCOL_GUID_INIT;
  UINTN size = 0;
  // Asks only for the size: with no buffer, EFI_BUFFER_TOO_SMALL is the answer that means there
  // are handles. EFI_NOT_FOUND means there is no PCI function to stop and is not reported.
  EFI_STATUS status = services->LocateHandle(ByProtocol, &guid, nullptr, &size, nullptr);
  if (status == EFI_SUCCESS || status == EFI_NOT_FOUND)
    return;
  if (status != EFI_BUFFER_TOO_SMALL) {
    log_message("\0013ERROR: Failed to locate PCI I/O handles'\n");
    return;
  }
  VOID *buffer;
  if (EFI_ERROR(services->AllocatePool(EfiLoaderData, size, &buffer))) {
    log_message("\0013ERROR: Failed to allocate memory for 'pci_handle'\n");
    return;
  }
  EFI_HANDLE *pci_handle = static_cast<EFI_HANDLE *>(buffer);
  status = services->LocateHandle(ByProtocol, &guid, nullptr, &size, pci_handle);
  if (EFI_ERROR(status)) {
    log_message("\0013ERROR: Failed to locate PCI I/O handles'\n");
    services->FreePool(pci_handle);
    return;
  }
  // The second call has set size to the bytes it really filled in, so the count is taken from it
  // only now.
  const UINTN count = size / sizeof(EFI_HANDLE);
  // Two full passes instead of one, because a bridge can come earlier in the list than the devices
  // behind it.
  for (UINTN i = 0; i < count; ++i)
    disconnect_off_bus_zero(pci_handle[i]);
  for (UINTN i = 0; i < count; ++i)
    stop_bridge(pci_handle[i]);
  services->FreePool(pci_handle);
}
