// The UEFI Graphics Output protocol and its mode records, in the standard's
// layout, as 32-bit ARM firmware lays them out (see stub/uefi.h for how the
// host build differs: its pointers are 8 bytes).
#ifndef KELVO_STUB_UEFI_GRAPHICS_H
#define KELVO_STUB_UEFI_GRAPHICS_H

#include "stub/uefi.h"

// 9042a9de-23dc-4a38-96fb-7aded080516a
#define EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID \
  { 0x9042a9de, 0x23dc, 0x4a38, { 0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a } }
// d3b36f2c-d551-11d4-9a46-0090273fc14d: marks the handles of the console's
// output devices.
#define EFI_CONSOLE_OUT_DEVICE_GUID \
  { 0xd3b36f2c, 0xd551, 0x11d4, { 0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d } }

// EFI_GRAPHICS_PIXEL_FORMAT, a 32-bit value in the mode information.
typedef INT32 EFI_GRAPHICS_PIXEL_FORMAT;
// Unnamed, with the same underlying type as the typedef above, so the constants compare directly
// with the 4-byte PixelFormat field.
enum : INT32 {
  // Names give byte order in memory: red is at the lowest address, the reserved byte at the
  // highest.
  PixelRedGreenBlueReserved8BitPerColor = 0,
  PixelBlueGreenRedReserved8BitPerColor = 1,
  // The layout comes from PixelInformation, which has no meaning for the other formats.
  PixelBitMask = 2,
  // No linear frame buffer to write to; drawing has to go through Blt.
  PixelBltOnly = 3,
  // An upper bound for range checks, not a format.
  PixelFormatMax = 4,
};

// Each mask marks a colour's bits within a pixel: a RedMask of 0x00FF0000 means 8 bits starting at
// bit 16.
struct EFI_PIXEL_BITMASK {
  UINT32 RedMask;
  UINT32 GreenMask;
  UINT32 BlueMask;
  UINT32 ReservedMask;
};

// Nine 32-bit words in effect, with no pointer, so its 36 bytes are the same in the host build.
struct EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
  UINT32 Version;
  UINT32 HorizontalResolution;
  UINT32 VerticalResolution;
  EFI_GRAPHICS_PIXEL_FORMAT PixelFormat;
  EFI_PIXEL_BITMASK PixelInformation;
  // The stride, which can exceed the visible width. With 1366 visible and 1376 per line, the
  // second row of a 4-byte format starts at byte 5504, not 5464.
  UINT32 PixelsPerScanLine;
};

struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
  // A count: valid mode numbers run from 0 to MaxMode - 1.
  UINT32 MaxMode;
  UINT32 Mode;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info;
  UINTN SizeOfInfo;
  // 64 bits wide even on 32-bit ARM, so narrowing it to a pointer can lose the upper half.
  EFI_PHYSICAL_ADDRESS FrameBufferBase;
  UINTN FrameBufferSize;
};

// Blt buffers use this blue-first layout whatever the PixelFormat of the current mode.
struct EFI_GRAPHICS_OUTPUT_BLT_PIXEL {
  UINT8 Blue;
  UINT8 Green;
  UINT8 Red;
  UINT8 Reserved;
};

typedef UINT32 EFI_GRAPHICS_OUTPUT_BLT_OPERATION;

struct EFI_GRAPHICS_OUTPUT_PROTOCOL;

// The firmware allocates the returned Info; the caller frees it with FreePool.
typedef EFI_STATUS (*EFI_GRAPHICS_OUTPUT_PROTOCOL_QUERY_MODE)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This,
                                                              UINT32 ModeNumber, UINTN *SizeOfInfo,
                                                              EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info);
// A successful switch changes what the protocol's Mode record describes, so earlier copies of its
// frame buffer values go stale.
typedef EFI_STATUS (*EFI_GRAPHICS_OUTPUT_PROTOCOL_SET_MODE)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This,
                                                            UINT32 ModeNumber);
// Delta is the byte length of a BltBuffer row, needed when the rectangle is part of a wider
// buffer: rows of 100 pixels give 400.
typedef EFI_STATUS (*EFI_GRAPHICS_OUTPUT_PROTOCOL_BLT)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This,
                                                       EFI_GRAPHICS_OUTPUT_BLT_PIXEL *BltBuffer,
                                                       EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation,
                                                       UINTN SourceX, UINTN SourceY, UINTN DestinationX,
                                                       UINTN DestinationY, UINTN Width, UINTN Height,
                                                       UINTN Delta);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
  EFI_GRAPHICS_OUTPUT_PROTOCOL_QUERY_MODE QueryMode;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_SET_MODE SetMode;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_BLT Blt;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode;
};

static_assert(sizeof(EFI_PIXEL_BITMASK) == 16, "EFI_PIXEL_BITMASK");
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 36, "EFI_GRAPHICS_OUTPUT_MODE_INFORMATION");
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelFormat) == 12, "PixelFormat");
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelInformation) == 16, "PixelInformation");
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelsPerScanLine) == 32, "PixelsPerScanLine");

#ifdef KELVO_ARM
// The 8-byte base must fall on a multiple of 8, which the four words before it provide; the 28
// bytes of fields are then padded to 32.
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Mode) == 4, "Mode");
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Info) == 8, "Info");
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, SizeOfInfo) == 12, "SizeOfInfo");
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase) == 16, "FrameBufferBase");
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferSize) == 24, "FrameBufferSize");
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE) == 32, "EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE");
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, SetMode) == 4, "SetMode");
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Blt) == 8, "Blt");
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode) == 12, "Mode");
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL) == 16, "EFI_GRAPHICS_OUTPUT_PROTOCOL");
#endif

#endif
