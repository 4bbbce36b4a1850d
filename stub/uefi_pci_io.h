// EFI_PCI_IO_PROTOCOL as the UEFI standard lays it out, for 32-bit ARM
// firmware (see stub/uefi.h for the host build's widths). The stub uses only
// Pci.Read, Pci.Write and GetLocation; the other members keep their places.
#ifndef KELVO_STUB_UEFI_PCI_IO_H
#define KELVO_STUB_UEFI_PCI_IO_H

#include "stub/uefi.h"

// 4cf5b200-68b8-4ca5-9eec-b23e3f50029a
#define EFI_PCI_IO_PROTOCOL_GUID_INIT                                                                      \
  { 0x4cf5b200, 0x68b8, 0x4ca5, { 0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a } }

// EFI_PCI_IO_PROTOCOL_WIDTH
typedef UINT32 EFI_PCI_IO_PROTOCOL_WIDTH;
// The value is the power of two of the access size: EfiPciIoWidthUint32 is 2, and 1 << 2 gives 4
// bytes.
enum : UINT32 {
  EfiPciIoWidthUint8 = 0,
  EfiPciIoWidthUint16 = 1,
  EfiPciIoWidthUint32 = 2,
  EfiPciIoWidthUint64 = 3,
};

// Declared ahead because the function types below take a This pointer before the structure can be
// defined.
struct EFI_PCI_IO_PROTOCOL;

// Reads repeatedly until the value masked with Mask equals Value, or until Delay, in units of 100
// ns, runs out. Result receives the last value read.
typedef EFI_STATUS (*EFI_PCI_IO_PROTOCOL_POLL_IO_MEM)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                      UINT8 BarIndex, UINT64 Offset, UINT64 Mask, UINT64 Value,
                                                      UINT64 Delay, UINT64 *Result);
// Count is in units of Width, not bytes, so Buffer needs Count << Width bytes: three 32-bit units
// take 12.
typedef EFI_STATUS (*EFI_PCI_IO_PROTOCOL_IO_MEM)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                 UINT8 BarIndex, UINT64 Offset, UINTN Count, VOID *Buffer);
// Configuration space has no BAR index, and its Offset is 32 bits rather than 64. Reading one
// 32-bit unit at offset 0 gives the vendor ID in the low half and the device ID in the high half.
typedef EFI_STATUS (*EFI_PCI_IO_PROTOCOL_CONFIG)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                 UINT32 Offset, UINTN Count, VOID *Buffer);
typedef EFI_STATUS (*EFI_PCI_IO_PROTOCOL_COPY_MEM)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                   UINT8 DestBarIndex, UINT64 DestOffset, UINT8 SrcBarIndex,
                                                   UINT64 SrcOffset, UINTN Count);
// NumberOfBytes goes both ways: the firmware may map less than was asked, so it has to be read
// back. Mapping is the token that Unmap later takes.
typedef EFI_STATUS (*EFI_PCI_IO_PROTOCOL_MAP)(EFI_PCI_IO_PROTOCOL *This, UINT32 Operation, VOID *HostAddress,
                                              UINTN *NumberOfBytes, EFI_PHYSICAL_ADDRESS *DeviceAddress,
                                              VOID **Mapping);
typedef EFI_STATUS (*EFI_PCI_IO_PROTOCOL_UNMAP)(EFI_PCI_IO_PROTOCOL *This, VOID *Mapping);
// Pages counts 4 KiB units, and the same count and address go back to FreeBuffer.
typedef EFI_STATUS (*EFI_PCI_IO_PROTOCOL_ALLOCATE_BUFFER)(EFI_PCI_IO_PROTOCOL *This, EFI_ALLOCATE_TYPE Type,
                                                          EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                                          VOID **HostAddress, UINT64 Attributes);
typedef EFI_STATUS (*EFI_PCI_IO_PROTOCOL_FREE_BUFFER)(EFI_PCI_IO_PROTOCOL *This, UINTN Pages, VOID *HostAddress);
typedef EFI_STATUS (*EFI_PCI_IO_PROTOCOL_FLUSH)(EFI_PCI_IO_PROTOCOL *This);
// All four outputs are UINTN, so the caller's variables must be of that type and not bytes, small
// as bus and device numbers are.
typedef EFI_STATUS (*EFI_PCI_IO_PROTOCOL_GET_LOCATION)(EFI_PCI_IO_PROTOCOL *This, UINTN *SegmentNumber,
                                                       UINTN *BusNumber, UINTN *DeviceNumber,
                                                       UINTN *FunctionNumber);
typedef EFI_STATUS (*EFI_PCI_IO_PROTOCOL_ATTRIBUTES)(EFI_PCI_IO_PROTOCOL *This, UINT32 Operation,
                                                     UINT64 Attributes, UINT64 *Result);
// Resources, when requested, is allocated by the firmware and is the caller's to free.
typedef EFI_STATUS (*EFI_PCI_IO_PROTOCOL_GET_BAR_ATTRIBUTES)(EFI_PCI_IO_PROTOCOL *This, UINT8 BarIndex,
                                                             UINT64 *Supports, VOID **Resources);
// Attributes comes before BarIndex here, the reverse of the getter's style, and Offset and Length
// are pointers because the firmware writes back the range it actually used.
typedef EFI_STATUS (*EFI_PCI_IO_PROTOCOL_SET_BAR_ATTRIBUTES)(EFI_PCI_IO_PROTOCOL *This, UINT64 Attributes,
                                                             UINT8 BarIndex, UINT64 *Offset, UINT64 *Length);

// Serves both Mem and Io. Read and Write share one type, so swapping them would compile without a
// complaint.
struct EFI_PCI_IO_PROTOCOL_ACCESS {
  EFI_PCI_IO_PROTOCOL_IO_MEM Read;
  EFI_PCI_IO_PROTOCOL_IO_MEM Write;
};

// Separate from the BAR access pair because configuration calls take different arguments.
struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
  EFI_PCI_IO_PROTOCOL_CONFIG Read;
  EFI_PCI_IO_PROTOCOL_CONFIG Write;
};

// Calls go through fixed offsets in a table the firmware fills, so no member may be dropped or
// moved, used or not. On ARM the 18 function pointers, counting both halves of each access pair,
// fill the first 72 bytes.
struct EFI_PCI_IO_PROTOCOL {
  EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollMem;
  EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollIo;
  EFI_PCI_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_IO_PROTOCOL_ACCESS Io;
  EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
  EFI_PCI_IO_PROTOCOL_COPY_MEM CopyMem;
  EFI_PCI_IO_PROTOCOL_MAP Map;
  EFI_PCI_IO_PROTOCOL_UNMAP Unmap;
  EFI_PCI_IO_PROTOCOL_ALLOCATE_BUFFER AllocateBuffer;
  EFI_PCI_IO_PROTOCOL_FREE_BUFFER FreeBuffer;
  EFI_PCI_IO_PROTOCOL_FLUSH Flush;
  EFI_PCI_IO_PROTOCOL_GET_LOCATION GetLocation;
  EFI_PCI_IO_PROTOCOL_ATTRIBUTES Attributes;
  EFI_PCI_IO_PROTOCOL_GET_BAR_ATTRIBUTES GetBarAttributes;
  EFI_PCI_IO_PROTOCOL_SET_BAR_ATTRIBUTES SetBarAttributes;
  // Already 8-byte aligned at offset 72, so no padding precedes it on ARM.
  UINT64 RomSize;
  VOID *RomImage;
};

#ifdef KELVO_ARM
// These pin the ARM offsets at build time. Pci lands at 24 after six 4-byte pointers, and the
// structure ends at 84 but is padded to 88 by the alignment of RomSize.
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Mem) == 8, "Mem");
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 24, "Pci");
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci.Write) == 28, "Pci.Write");
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, CopyMem) == 32, "CopyMem");
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 56, "GetLocation");
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, SetBarAttributes) == 68, "SetBarAttributes");
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 72, "RomSize");
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomImage) == 80, "RomImage");
static_assert(sizeof(EFI_PCI_IO_PROTOCOL) == 88, "EFI_PCI_IO_PROTOCOL");
#endif

#endif
