// The UEFI types, tables and protocols the EFI stub uses, with the standard's
// names, laid out as 32-bit ARM firmware lays them out: pointers and UINTN
// 4 bytes, physical addresses and the memory descriptor's fields 64 bits.
//
// Pointers are the compiler's own, so that the same sources also build
// natively for the host tests, whose fake firmware then has 8-byte pointers
// in these tables. UINTN stays 32 bits on both: every size, key and status
// the stub exchanges with the firmware is a 32-bit quantity on the target,
// and the host build computes with the same widths. The layout checks at the
// end hold for the ARM build.
//
// Firmware calls on 32-bit ARM follow the procedure-call standard, the
// compiler's default, so no calling-convention attribute is needed.
#ifndef KELVO_STUB_UEFI_H
#define KELVO_STUB_UEFI_H

#include <stddef.h>
#include <stdint.h>

// Declares the types and tables through which the stub calls the firmware, and holds no code that
// runs. Calls start at EFI_SYSTEM_TABLE: its RuntimeServices member leads to calls such as
// GetVariable, its BootServices member to AllocatePool, LocateProtocol and
// InstallConfigurationTable. The function-pointer types come before the tables that hold them, and
// a member's position in its table decides which firmware routine a call reaches. Most calls
// answer with an EFI_STATUS, tested with EFI_ERROR, and hand results back through pointer
// parameters. Boot services may be called only until ExitBootServices succeeds, runtime services
// also afterwards.
typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef int32_t INT32;
// A host pointer does not fit in this type, so code that turns pointers into numbers has to use
// uintptr_t instead.
typedef uint32_t UINTN;
typedef uint8_t BOOLEAN;
// This is a different type from char16_t, though equally wide, so a u"" literal needs a cast
// before it can be passed as a variable name or as console text.
typedef uint16_t CHAR16;
typedef void VOID;

typedef UINTN EFI_STATUS;
// Handles and events are both plain VOID pointers. The compiler accepts one where the other is
// expected, so argument order has to be checked by eye.
typedef VOID *EFI_HANDLE;
typedef VOID *EFI_EVENT;
typedef UINTN EFI_TPL;
// Stays 64 bits wide where pointers have 32. Turning one into a pointer on ARM drops the upper
// half, and a call that fills one in writes 8 bytes, so it must never be given the address of a
// 32-bit variable.
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

// The standard's enumerations are 32-bit values in its tables and calls.
typedef UINT32 EFI_MEMORY_TYPE;
// These are aliases of one integer type, so nothing stops a constant of the wrong family:
// AllocateAddress and TimerRelative are both 2.
typedef UINT32 EFI_ALLOCATE_TYPE;
typedef UINT32 EFI_TIMER_DELAY;
typedef UINT32 EFI_LOCATE_SEARCH_TYPE;
typedef UINT32 EFI_INTERFACE_TYPE;
typedef UINT32 EFI_RESET_TYPE;

#define EFI_ERROR_BIT 0x80000000u
// Only the top bit counts. EFI_NOT_FOUND is 0x8000000E and gives true; EFI_SUCCESS gives false,
// and so does a warning status, which is nonzero with the top bit clear. Comparing with
// EFI_SUCCESS is therefore the stricter test.
#define EFI_ERROR(status) (((status) & EFI_ERROR_BIT) != 0)

#define EFI_SUCCESS 0u
#define EFI_LOAD_ERROR (EFI_ERROR_BIT | 1u)
#define EFI_INVALID_PARAMETER (EFI_ERROR_BIT | 2u)
#define EFI_UNSUPPORTED (EFI_ERROR_BIT | 3u)
#define EFI_BAD_BUFFER_SIZE (EFI_ERROR_BIT | 4u)
// GetVariable and GetMemoryMap answer this when the caller's buffer is too short, and store the
// size needed in the size parameter.
#define EFI_BUFFER_TOO_SMALL (EFI_ERROR_BIT | 5u)
#define EFI_NOT_READY (EFI_ERROR_BIT | 6u)
#define EFI_DEVICE_ERROR (EFI_ERROR_BIT | 7u)
#define EFI_WRITE_PROTECTED (EFI_ERROR_BIT | 8u)
#define EFI_OUT_OF_RESOURCES (EFI_ERROR_BIT | 9u)
// Also satisfies EFI_ERROR, so a caller that treats absence differently from failure must compare
// with this value first, as query_secure_boot_state does.
#define EFI_NOT_FOUND (EFI_ERROR_BIT | 14u)
#define EFI_ACCESS_DENIED (EFI_ERROR_BIT | 15u)
#define EFI_TIMEOUT (EFI_ERROR_BIT | 18u)
#define EFI_ABORTED (EFI_ERROR_BIT | 21u)
#define EFI_SECURITY_VIOLATION (EFI_ERROR_BIT | 26u)

// The first three fields are integers in the processor's byte order, while Data4 is bytes in
// written order. On a little-endian processor 8be4df61-93ca-11d2-aa0d-... therefore starts in
// memory as 61 df e4 8b ca 93 d2 11 aa 0d. The fields add up to 4 + 2 + 2 + 8 = 16 bytes without
// padding, so two GUIDs can be compared bytewise.
struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};

// Its 24 bytes are a multiple of 8, so the first member after it sits at offset 24 with 4-byte and
// with 8-byte pointers alike. CRC32 covers HeaderSize bytes and is computed with the CRC32 field
// itself taken as zero, so changing an entry of a table makes its checksum stale.
struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};

#define EFI_SYSTEM_TABLE_SIGNATURE 0x5453595320494249ull // "IBI SYST"

// EFI_MEMORY_TYPE
enum : UINT32 {
  EfiReservedMemoryType = 0,
  EfiLoaderCode = 1,
  EfiLoaderData = 2,
  // Memory of the two boot-services types becomes free for the loaded system once ExitBootServices
  // has succeeded; the two runtime types below must stay untouched for as long as runtime services
  // are called.
  EfiBootServicesCode = 3,
  EfiBootServicesData = 4,
  EfiRuntimeServicesCode = 5,
  EfiRuntimeServicesData = 6,
  EfiConventionalMemory = 7,
  EfiUnusableMemory = 8,
  EfiACPIReclaimMemory = 9,
  EfiACPIMemoryNVS = 10,
  EfiMemoryMappedIO = 11,
  EfiMemoryMappedIOPortSpace = 12,
  EfiPalCode = 13,
  EfiPersistentMemory = 14,
  // A bound, not a type. A memory map may also hold types far above it, from the ranges set aside
  // for vendors and loaders, so an array indexed by type needs a range check first.
  EfiMaxMemoryType = 15,
};

// EFI_ALLOCATE_TYPE
enum : UINT32 {
  AllocateAnyPages = 0,
  // The address passed in through Memory is the highest the block's last byte may have. With
  // AllocateAddress it is the exact start wanted, and with AllocateAnyPages it is ignored on
  // input.
  AllocateMaxAddress = 1,
  AllocateAddress = 2,
};

// EFI_TIMER_DELAY
enum : UINT32 {
  TimerCancel = 0,
  TimerPeriodic = 1,
  // Trigger times count units of 100 ns, so one second is 10,000,000.
  TimerRelative = 2,
};

// EFI_LOCATE_SEARCH_TYPE
enum : UINT32 {
  AllHandles = 0,
  ByRegisterNotify = 1,
  // This search looks at the Protocol argument and ignores SearchKey; ByRegisterNotify does the
  // reverse, and AllHandles ignores both.
  ByProtocol = 2,
};

// Must stay equal to 1 << EFI_PAGE_SHIFT. Sizes are rounded up to pages: 10000 bytes give (10000 +
// 4095) >> 12 = 3. Going back from a UINTN page count is 32-bit arithmetic, and 0x100000 pages
// times 4096 wraps to 0, so widen the count first.
#define EFI_PAGE_SIZE 4096u
#define EFI_PAGE_SHIFT 12
// Bit 63 of a descriptor's Attribute, which marks a region that runtime services need mapped. The
// test has to be made in 64 bits, as narrowing Attribute to UINT32 loses the bit.
#define EFI_MEMORY_RUNTIME 0x8000000000000000ull

// Flags to be combined with "or". SetTimer needs an event created with EVT_TIMER, and the two
// notify flags exclude each other.
#define EVT_TIMER 0x80000000u
#define EVT_RUNTIME 0x40000000u
#define EVT_NOTIFY_WAIT 0x00000100u
#define EVT_NOTIFY_SIGNAL 0x00000200u

// Higher numbers interrupt lower ones. WaitForEvent works only at TPL_APPLICATION, so it cannot be
// called from a notify function running at one of the other two levels.
#define TPL_APPLICATION 4u
#define TPL_CALLBACK 8u
#define TPL_NOTIFY 16u

// The descriptor as this header lays it out; a firmware may report a larger
// descriptor size, and maps are always walked by the reported size.
struct EFI_MEMORY_DESCRIPTOR {
  UINT32 Type;
  // Spells out the gap that puts PhysicalStart at offset 8. The size is then 4 + 4 + 4 * 8 = 40;
  // stepping by 40 through a map whose firmware reports 48 would read the second entry 8 bytes too
  // early.
  UINT32 Pad;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  // Filled in by the caller for SetVirtualAddressMap, to say where each runtime region will be
  // mapped.
  EFI_VIRTUAL_ADDRESS VirtualStart;
  // Counts 4 KiB pages, not bytes: a region at 0x80000000 with 0x100 pages ends just before
  // 0x80100000.
  UINT64 NumberOfPages;
  UINT64 Attribute;
};

// A key that yields a character has ScanCode 0; a key such as an arrow has UnicodeChar 0 and is
// told by its ScanCode.
struct EFI_INPUT_KEY {
  UINT16 ScanCode;
  CHAR16 UnicodeChar;
};

// The head of one node in a packed chain. Length is two bytes, low byte first, because a node may
// start at an odd address where a 16-bit load could fault. It includes these 4 bytes, so {0x1A,
// 0x00} puts the next node 26 bytes on, and a walk must refuse anything below 4 or it may never
// advance.
struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  UINT8 Length[2];
};

// Pad1 fills the first 8 bytes, so that Nanosecond lies on a 4-byte boundary; the whole takes 16.
// TimeZone is signed because it is an offset from UTC in minutes, with 2047 for a zone not
// specified.
struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  UINT8 Pad1;
  UINT32 Nanosecond;
  int16_t TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};

struct EFI_TIME_CAPABILITIES {
  UINT32 Resolution;
  UINT32 Accuracy;
  BOOLEAN SetsToZero;
};

// Declared ahead because the function types below take a pointer to the protocol, while the
// protocol's own definition needs those function types.
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;
struct EFI_SYSTEM_TABLE;

typedef EFI_STATUS (*EFI_INPUT_RESET)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This,
                                      BOOLEAN ExtendedVerification);
// Does not wait: with no key pending it returns EFI_NOT_READY. To block, pass the protocol's
// WaitForKey event to WaitForEvent and read the key afterwards.
typedef EFI_STATUS (*EFI_INPUT_READ_KEY)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key);

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
  EFI_INPUT_RESET Reset;
  EFI_INPUT_READ_KEY ReadKeyStroke;
  EFI_EVENT WaitForKey;
};

// Owned and updated by the firmware. The stub may read it, but changes go through calls such as
// SetMode and SetCursorPosition.
struct SIMPLE_TEXT_OUTPUT_MODE {
  INT32 MaxMode;
  INT32 Mode;
  INT32 Attribute;
  INT32 CursorColumn;
  INT32 CursorRow;
  BOOLEAN CursorVisible;
};

typedef EFI_STATUS (*EFI_TEXT_RESET)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                     BOOLEAN ExtendedVerification);
// String must end in a zero CHAR16. A line feed only moves the cursor down, so a new line needs a
// carriage return as well.
typedef EFI_STATUS (*EFI_TEXT_STRING)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String);
typedef EFI_STATUS (*EFI_TEXT_TEST_STRING)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String);
typedef EFI_STATUS (*EFI_TEXT_QUERY_MODE)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber,
                                          UINTN *Columns, UINTN *Rows);
typedef EFI_STATUS (*EFI_TEXT_SET_MODE)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber);
typedef EFI_STATUS (*EFI_TEXT_SET_ATTRIBUTE)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute);
typedef EFI_STATUS (*EFI_TEXT_CLEAR_SCREEN)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This);
typedef EFI_STATUS (*EFI_TEXT_SET_CURSOR_POSITION)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                                   UINTN Column, UINTN Row);
typedef EFI_STATUS (*EFI_TEXT_ENABLE_CURSOR)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible);

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  EFI_TEXT_RESET Reset;
  EFI_TEXT_STRING OutputString;
  EFI_TEXT_TEST_STRING TestString;
  EFI_TEXT_QUERY_MODE QueryMode;
  EFI_TEXT_SET_MODE SetMode;
  EFI_TEXT_SET_ATTRIBUTE SetAttribute;
  EFI_TEXT_CLEAR_SCREEN ClearScreen;
  EFI_TEXT_SET_CURSOR_POSITION SetCursorPosition;
  EFI_TEXT_ENABLE_CURSOR EnableCursor;
  SIMPLE_TEXT_OUTPUT_MODE *Mode;
};

// Context is the pointer given as NotifyContext when the event was created, so what it points to
// must live until the event is closed.
typedef VOID (*EFI_EVENT_NOTIFY)(EFI_EVENT Event, VOID *Context);

// Boot services, in the order of the standard's table.
typedef EFI_TPL (*EFI_RAISE_TPL)(EFI_TPL NewTpl);
// Takes the level that RaiseTPL returned; nested raises must be undone in reverse order.
typedef VOID (*EFI_RESTORE_TPL)(EFI_TPL OldTpl);
typedef EFI_STATUS (*EFI_ALLOCATE_PAGES)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                         UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory);
typedef EFI_STATUS (*EFI_FREE_PAGES)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
// MemoryMapSize goes in as the buffer's size and comes out as the map's. Allocating the buffer can
// itself split a region and lengthen the map, so a buffer of exactly the size first reported may
// be too small; leave room for a few more descriptors. MapKey names this state of the map for
// ExitBootServices.
typedef EFI_STATUS (*EFI_GET_MEMORY_MAP)(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap,
                                         UINTN *MapKey, UINTN *DescriptorSize,
                                         UINT32 *DescriptorVersion);
// The memory comes uninitialised, which is why install_tpm_event_log_table clears its record
// before filling it. It is released with FreePool, never with FreePages.
typedef EFI_STATUS (*EFI_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
typedef EFI_STATUS (*EFI_FREE_POOL)(VOID *Buffer);
typedef EFI_STATUS (*EFI_CREATE_EVENT)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                       VOID *NotifyContext, EFI_EVENT *Event);
typedef EFI_STATUS (*EFI_SET_TIMER)(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
typedef EFI_STATUS (*EFI_WAIT_FOR_EVENT)(UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index);
typedef EFI_STATUS (*EFI_SIGNAL_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS (*EFI_CLOSE_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS (*EFI_CHECK_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS (*EFI_INSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE *Handle, EFI_GUID *Protocol,
                                                     EFI_INTERFACE_TYPE InterfaceType, VOID *Interface);
typedef EFI_STATUS (*EFI_REINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle, EFI_GUID *Protocol,
                                                       VOID *OldInterface, VOID *NewInterface);
typedef EFI_STATUS (*EFI_UNINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle, EFI_GUID *Protocol,
                                                       VOID *Interface);
typedef EFI_STATUS (*EFI_HANDLE_PROTOCOL)(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface);
typedef EFI_STATUS (*EFI_REGISTER_PROTOCOL_NOTIFY)(EFI_GUID *Protocol, EFI_EVENT Event,
                                                   VOID **Registration);
// BufferSize counts bytes, not handles: on ARM 12 bytes are three handles. LocateHandleBuffer
// reports a number of handles instead and allocates the array itself, which the caller then
// releases with FreePool.
typedef EFI_STATUS (*EFI_LOCATE_HANDLE)(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol,
                                        VOID *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer);
// DevicePath goes in and out: on success it points to the part of the path beyond the device that
// was found.
typedef EFI_STATUS (*EFI_LOCATE_DEVICE_PATH)(EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                             EFI_HANDLE *Device);
// The firmware keeps the Table pointer and makes no copy, so the memory must outlive the call;
// install_tpm_event_log_table frees its record only when this call fails. A GUID already present
// gets the new pointer, and a null Table removes the entry.
typedef EFI_STATUS (*EFI_INSTALL_CONFIGURATION_TABLE)(EFI_GUID *Guid, VOID *Table);
typedef EFI_STATUS (*EFI_IMAGE_LOAD)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                     EFI_DEVICE_PATH_PROTOCOL *DevicePath, VOID *SourceBuffer,
                                     UINTN SourceSize, EFI_HANDLE *ImageHandle);
typedef EFI_STATUS (*EFI_IMAGE_START)(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData);
typedef EFI_STATUS (*EFI_EXIT)(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize,
                               CHAR16 *ExitData);
typedef EFI_STATUS (*EFI_IMAGE_UNLOAD)(EFI_HANDLE ImageHandle);
// MapKey must come from the latest GetMemoryMap. Any allocation or release in between can change
// the map, and the call then fails with EFI_INVALID_PARAMETER; the caller has to fetch the map
// again and retry. After success neither boot services nor the console may be used.
typedef EFI_STATUS (*EFI_EXIT_BOOT_SERVICES)(EFI_HANDLE ImageHandle, UINTN MapKey);
typedef EFI_STATUS (*EFI_GET_NEXT_MONOTONIC_COUNT)(UINT64 *Count);
typedef EFI_STATUS (*EFI_STALL)(UINTN Microseconds);
// Timeout is in seconds, and 0 switches the watchdog off; Stall counts microseconds and SetTimer
// 100 ns units.
typedef EFI_STATUS (*EFI_SET_WATCHDOG_TIMER)(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize,
                                             CHAR16 *WatchdogData);
typedef EFI_STATUS (*EFI_CONNECT_CONTROLLER)(EFI_HANDLE ControllerHandle, EFI_HANDLE *DriverImageHandle,
                                             EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath,
                                             BOOLEAN Recursive);
typedef EFI_STATUS (*EFI_DISCONNECT_CONTROLLER)(EFI_HANDLE ControllerHandle,
                                                EFI_HANDLE DriverImageHandle, EFI_HANDLE ChildHandle);
typedef EFI_STATUS (*EFI_OPEN_PROTOCOL)(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface,
                                        EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle,
                                        UINT32 Attributes);
typedef EFI_STATUS (*EFI_CLOSE_PROTOCOL)(EFI_HANDLE Handle, EFI_GUID *Protocol, EFI_HANDLE AgentHandle,
                                         EFI_HANDLE ControllerHandle);
typedef EFI_STATUS (*EFI_OPEN_PROTOCOL_INFORMATION)(EFI_HANDLE Handle, EFI_GUID *Protocol,
                                                    VOID **EntryBuffer, UINTN *EntryCount);
typedef EFI_STATUS (*EFI_PROTOCOLS_PER_HANDLE)(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer,
                                               UINTN *ProtocolBufferCount);
typedef EFI_STATUS (*EFI_LOCATE_HANDLE_BUFFER)(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol,
                                               VOID *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer);
typedef EFI_STATUS (*EFI_LOCATE_PROTOCOL)(EFI_GUID *Protocol, VOID *Registration, VOID **Interface);
// The arguments after Handle are pairs of GUID pointer and interface pointer, ended by a null.
// Pass that null as a pointer, since a plain 0 is an int and narrower than a pointer on the host.
typedef EFI_STATUS (*EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES)(EFI_HANDLE *Handle, ...);
typedef EFI_STATUS (*EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES)(EFI_HANDLE Handle, ...);
typedef EFI_STATUS (*EFI_CALCULATE_CRC32)(VOID *Data, UINTN DataSize, UINT32 *Crc32);
typedef VOID (*EFI_COPY_MEM)(VOID *Destination, VOID *Source, UINTN Length);
typedef VOID (*EFI_SET_MEM)(VOID *Buffer, UINTN Size, UINT8 Value);
typedef EFI_STATUS (*EFI_CREATE_EVENT_EX)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                          const VOID *NotifyContext, const EFI_GUID *EventGroup,
                                          EFI_EVENT *Event);

// With 4-byte pointers, entry n after the header lies at 24 + 4 * n: LocateProtocol is entry 37,
// hence offset 172. Inserting, dropping or moving a member would make every later call reach
// another routine, so unused services have to keep their places.
struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_RAISE_TPL RaiseTPL;
  EFI_RESTORE_TPL RestoreTPL;
  EFI_ALLOCATE_PAGES AllocatePages;
  EFI_FREE_PAGES FreePages;
  EFI_GET_MEMORY_MAP GetMemoryMap;
  EFI_ALLOCATE_POOL AllocatePool;
  EFI_FREE_POOL FreePool;
  EFI_CREATE_EVENT CreateEvent;
  EFI_SET_TIMER SetTimer;
  EFI_WAIT_FOR_EVENT WaitForEvent;
  EFI_SIGNAL_EVENT SignalEvent;
  EFI_CLOSE_EVENT CloseEvent;
  EFI_CHECK_EVENT CheckEvent;
  EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
  EFI_REINSTALL_PROTOCOL_INTERFACE ReinstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL HandleProtocol;
  // Holds a slot of the standard's table; without it each later service would be called one place
  // too early.
  VOID *Reserved;
  EFI_REGISTER_PROTOCOL_NOTIFY RegisterProtocolNotify;
  EFI_LOCATE_HANDLE LocateHandle;
  EFI_LOCATE_DEVICE_PATH LocateDevicePath;
  EFI_INSTALL_CONFIGURATION_TABLE InstallConfigurationTable;
  EFI_IMAGE_LOAD LoadImage;
  EFI_IMAGE_START StartImage;
  EFI_EXIT Exit;
  EFI_IMAGE_UNLOAD UnloadImage;
  EFI_EXIT_BOOT_SERVICES ExitBootServices;
  EFI_GET_NEXT_MONOTONIC_COUNT GetNextMonotonicCount;
  EFI_STALL Stall;
  EFI_SET_WATCHDOG_TIMER SetWatchdogTimer;
  EFI_CONNECT_CONTROLLER ConnectController;
  EFI_DISCONNECT_CONTROLLER DisconnectController;
  EFI_OPEN_PROTOCOL OpenProtocol;
  EFI_CLOSE_PROTOCOL CloseProtocol;
  EFI_OPEN_PROTOCOL_INFORMATION OpenProtocolInformation;
  EFI_PROTOCOLS_PER_HANDLE ProtocolsPerHandle;
  EFI_LOCATE_HANDLE_BUFFER LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
  EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES InstallMultipleProtocolInterfaces;
  EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES UninstallMultipleProtocolInterfaces;
  EFI_CALCULATE_CRC32 CalculateCrc32;
  EFI_COPY_MEM CopyMem;
  EFI_SET_MEM SetMem;
  EFI_CREATE_EVENT_EX CreateEventEx;
};

// Runtime services, in the order of the standard's table.
typedef EFI_STATUS (*EFI_GET_TIME)(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities);
typedef EFI_STATUS (*EFI_SET_TIME)(EFI_TIME *Time);
typedef EFI_STATUS (*EFI_GET_WAKEUP_TIME)(BOOLEAN *Enabled, BOOLEAN *Pending, EFI_TIME *Time);
typedef EFI_STATUS (*EFI_SET_WAKEUP_TIME)(BOOLEAN Enable, EFI_TIME *Time);
// Callable once, after ExitBootServices; from then on the firmware expects its runtime services to
// be called at the new virtual addresses.
typedef EFI_STATUS (*EFI_SET_VIRTUAL_ADDRESS_MAP)(UINTN MemoryMapSize, UINTN DescriptorSize,
                                                  UINT32 DescriptorVersion,
                                                  EFI_MEMORY_DESCRIPTOR *VirtualMap);
typedef EFI_STATUS (*EFI_CONVERT_POINTER)(UINTN DebugDisposition, VOID **Address);
// DataSize goes in as the buffer's size and comes out as the variable's. Attributes may be null
// when the caller does not need them, as in the reads of "SecureBoot" and "SetupMode".
typedef EFI_STATUS (*EFI_GET_VARIABLE)(CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 *Attributes,
                                       UINTN *DataSize, VOID *Data);
// Each call takes the previous name and GUID and overwrites them with the next; an empty name
// starts the walk and EFI_NOT_FOUND ends it.
typedef EFI_STATUS (*EFI_GET_NEXT_VARIABLE_NAME)(UINTN *VariableNameSize, CHAR16 *VariableName,
                                                 EFI_GUID *VendorGuid);
typedef EFI_STATUS (*EFI_SET_VARIABLE)(CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 Attributes,
                                       UINTN DataSize, VOID *Data);
typedef EFI_STATUS (*EFI_GET_NEXT_HIGH_MONO_COUNT)(UINT32 *HighCount);
typedef VOID (*EFI_RESET_SYSTEM)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize,
                                 VOID *ResetData);
typedef EFI_STATUS (*EFI_UPDATE_CAPSULE)(VOID **CapsuleHeaderArray, UINTN CapsuleCount,
                                         EFI_PHYSICAL_ADDRESS ScatterGatherList);
typedef EFI_STATUS (*EFI_QUERY_CAPSULE_CAPABILITIES)(VOID **CapsuleHeaderArray, UINTN CapsuleCount,
                                                     UINT64 *MaximumCapsuleSize, EFI_RESET_TYPE *ResetType);
typedef EFI_STATUS (*EFI_QUERY_VARIABLE_INFO)(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
                                              UINT64 *RemainingVariableStorageSize,
                                              UINT64 *MaximumVariableSize);

// The same rule of position holds here: GetVariable is entry 6 after the header, at 24 + 4 * 6 =
// 48.
struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_GET_TIME GetTime;
  EFI_SET_TIME SetTime;
  EFI_GET_WAKEUP_TIME GetWakeupTime;
  EFI_SET_WAKEUP_TIME SetWakeupTime;
  EFI_SET_VIRTUAL_ADDRESS_MAP SetVirtualAddressMap;
  EFI_CONVERT_POINTER ConvertPointer;
  EFI_GET_VARIABLE GetVariable;
  EFI_GET_NEXT_VARIABLE_NAME GetNextVariableName;
  EFI_SET_VARIABLE SetVariable;
  EFI_GET_NEXT_HIGH_MONO_COUNT GetNextHighMonotonicCount;
  EFI_RESET_SYSTEM ResetSystem;
  EFI_UPDATE_CAPSULE UpdateCapsule;
  EFI_QUERY_CAPSULE_CAPABILITIES QueryCapsuleCapabilities;
  EFI_QUERY_VARIABLE_INFO QueryVariableInfo;
};

struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  VOID *VendorTable;
};

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  EFI_BOOT_SERVICES *BootServices;
  // The number of elements in the ConfigurationTable array. InstallConfigurationTable can change
  // both members, so read them afresh after each installation.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *ConfigurationTable;
};

// 5b1b31a1-9562-11d2-8e3f-00a0c969723b
struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL *FilePath;
  VOID *Reserved;
  // Counts bytes, not characters: 20 means ten CHAR16 units.
  UINT32 LoadOptionsSize;
  VOID *LoadOptions;
  VOID *ImageBase;
  // Being 64 bits wide, it needs an 8-byte boundary: ImageBase ends at 36, so 4 bytes of padding
  // bring this member to 40.
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  EFI_IMAGE_UNLOAD Unload;
};

#ifdef KELVO_ARM
// The 32-bit ARM layouts the firmware uses.
static_assert(sizeof(EFI_GUID) == 16, "EFI_GUID");
// If this size changed, every service offset checked below would move with it.
static_assert(sizeof(EFI_TABLE_HEADER) == 24, "EFI_TABLE_HEADER");
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40, "EFI_MEMORY_DESCRIPTOR");
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8, "PhysicalStart");
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart) == 16, "VirtualStart");
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24, "NumberOfPages");
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, Attribute) == 32, "Attribute");
static_assert(sizeof(EFI_INPUT_KEY) == 4, "EFI_INPUT_KEY");
// The array is walked in steps of this size, 16 for the GUID and 4 for the pointer; with 8-byte
// pointers it is 24, so the check can hold only on ARM.
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 20, "EFI_CONFIGURATION_TABLE");
static_assert(offsetof(EFI_CONFIGURATION_TABLE, VendorTable) == 16, "VendorTable");
static_assert(sizeof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL) == 12, "EFI_SIMPLE_TEXT_INPUT_PROTOCOL");
static_assert(offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey) == 8, "WaitForKey");
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 40, "EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL");
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 4, "OutputString");
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareVendor) == 24, "FirmwareVendor");
static_assert(offsetof(EFI_SYSTEM_TABLE, ConIn) == 36, "ConIn");
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 44, "ConOut");
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 56, "RuntimeServices");
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 60, "BootServices");
static_assert(offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 64, "NumberOfTableEntries");
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 68, "ConfigurationTable");
static_assert(sizeof(EFI_SYSTEM_TABLE) == 72, "EFI_SYSTEM_TABLE");
// The checks that follow sample offsets along the table, so that a member added or lost shows up
// near its place; the size check catches a change after the last one sampled.
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePages) == 32, "AllocatePages");
static_assert(offsetof(EFI_BOOT_SERVICES, GetMemoryMap) == 40, "GetMemoryMap");
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 44, "AllocatePool");
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEvent) == 52, "CreateEvent");
static_assert(offsetof(EFI_BOOT_SERVICES, CloseEvent) == 68, "CloseEvent");
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 88, "HandleProtocol");
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandle) == 100, "LocateHandle");
static_assert(offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable) == 108, "InstallConfigurationTable");
static_assert(offsetof(EFI_BOOT_SERVICES, ExitBootServices) == 128, "ExitBootServices");
static_assert(offsetof(EFI_BOOT_SERVICES, Stall) == 136, "Stall");
static_assert(offsetof(EFI_BOOT_SERVICES, DisconnectController) == 148, "DisconnectController");
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 172, "LocateProtocol");
static_assert(sizeof(EFI_BOOT_SERVICES) == 200, "EFI_BOOT_SERVICES");
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVirtualAddressMap) == 40, "SetVirtualAddressMap");
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 48, "GetVariable");
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 80, "EFI_RUNTIME_SERVICES");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 24, "LoadOptionsSize");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 28, "LoadOptions");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 40, "ImageSize");
// Unload ends at 60; the 8-byte alignment that ImageSize imposes rounds the structure up to 64.
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 64, "EFI_LOADED_IMAGE_PROTOCOL");
#endif

#endif
