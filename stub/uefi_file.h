// The UEFI file and load-file protocols the EFI stub reads files through,
// and the vendor media device-path node, laid out as stub/uefi.h lays out
// the firmware's tables (32-bit ARM; checked at the end for that build).
#ifndef KELVO_STUB_UEFI_FILE_H
#define KELVO_STUB_UEFI_FILE_H

#include "stub/uefi.h"

// 964e5b22-6459-11d2-8e39-00a0c969723b
#define EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID                                                                 \
  { 0x964e5b22, 0x6459, 0x11d2, { 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b } }
// 09576e92-6d3f-11d2-8e39-00a0c969723b
#define EFI_FILE_INFO_ID                                                                                     \
  { 0x09576e92, 0x6d3f, 0x11d2, { 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b } }
// 4006c0c1-fcb3-403e-996d-4a6c8724e06d
#define EFI_LOAD_FILE2_PROTOCOL_GUID                                                                         \
  { 0x4006c0c1, 0xfcb3, 0x403e, { 0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d } }
// 5568e427-68fc-4f3d-ac74-ca555231cc68: the vendor media node of the path on
// which the firmware offers the initial RAM disk.
#define KELVO_EFI_INITRD_MEDIA_GUID                                                                          \
  { 0x5568e427, 0x68fc, 0x4f3d, { 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68 } }

#define EFI_FILE_MODE_READ 0x0000000000000001ull

// Device-path node types and sub-types.
#define MEDIA_DEVICE_PATH 0x04
#define MEDIA_VENDOR_DP 0x03
#define END_DEVICE_PATH_TYPE 0x7F
#define END_ENTIRE_DEVICE_PATH_SUBTYPE 0xFF

struct EFI_FILE_PROTOCOL;
struct EFI_FILE_IO_TOKEN;

typedef EFI_STATUS (*EFI_FILE_OPEN)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                                    CHAR16 *FileName, UINT64 OpenMode, UINT64 Attributes);
typedef EFI_STATUS (*EFI_FILE_CLOSE)(EFI_FILE_PROTOCOL *This);
typedef EFI_STATUS (*EFI_FILE_DELETE)(EFI_FILE_PROTOCOL *This);
typedef EFI_STATUS (*EFI_FILE_READ)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
typedef EFI_STATUS (*EFI_FILE_WRITE)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
typedef EFI_STATUS (*EFI_FILE_GET_POSITION)(EFI_FILE_PROTOCOL *This, UINT64 *Position);
typedef EFI_STATUS (*EFI_FILE_SET_POSITION)(EFI_FILE_PROTOCOL *This, UINT64 Position);
typedef EFI_STATUS (*EFI_FILE_GET_INFO)(EFI_FILE_PROTOCOL *This, EFI_GUID *InformationType,
                                        UINTN *BufferSize, VOID *Buffer);
typedef EFI_STATUS (*EFI_FILE_SET_INFO)(EFI_FILE_PROTOCOL *This, EFI_GUID *InformationType,
                                        UINTN BufferSize, VOID *Buffer);
typedef EFI_STATUS (*EFI_FILE_FLUSH)(EFI_FILE_PROTOCOL *This);
typedef EFI_STATUS (*EFI_FILE_OPEN_EX)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                                       CHAR16 *FileName, UINT64 OpenMode, UINT64 Attributes,
                                       EFI_FILE_IO_TOKEN *Token);
typedef EFI_STATUS (*EFI_FILE_READ_EX)(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);
typedef EFI_STATUS (*EFI_FILE_WRITE_EX)(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);
typedef EFI_STATUS (*EFI_FILE_FLUSH_EX)(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);

struct EFI_FILE_PROTOCOL {
  UINT64 Revision;
  EFI_FILE_OPEN Open;
  EFI_FILE_CLOSE Close;
  EFI_FILE_DELETE Delete;
  EFI_FILE_READ Read;
  EFI_FILE_WRITE Write;
  EFI_FILE_GET_POSITION GetPosition;
  EFI_FILE_SET_POSITION SetPosition;
  EFI_FILE_GET_INFO GetInfo;
  EFI_FILE_SET_INFO SetInfo;
  EFI_FILE_FLUSH Flush;
  EFI_FILE_OPEN_EX OpenEx;
  EFI_FILE_READ_EX ReadEx;
  EFI_FILE_WRITE_EX WriteEx;
  EFI_FILE_FLUSH_EX FlushEx;
};

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL;

typedef EFI_STATUS (*EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This,
                                                                  EFI_FILE_PROTOCOL **Root);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  UINT64 Revision;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME OpenVolume;
};

// The fixed fields of the file information; FileName, a NUL-ended UTF-16
// string, follows them directly.
struct EFI_FILE_INFO {
  UINT64 Size; // of the whole record, FileName included
  UINT64 FileSize;
  UINT64 PhysicalSize;
  EFI_TIME CreateTime;
  EFI_TIME LastAccessTime;
  EFI_TIME ModificationTime;
  UINT64 Attribute;
};

struct EFI_LOAD_FILE2_PROTOCOL;

typedef EFI_STATUS (*EFI_LOAD_FILE2)(EFI_LOAD_FILE2_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                     BOOLEAN BootPolicy, UINTN *BufferSize, VOID *Buffer);

struct EFI_LOAD_FILE2_PROTOCOL {
  EFI_LOAD_FILE2 LoadFile;
};

// A vendor-defined device-path node: the header, then the vendor's GUID.
struct VENDOR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Guid;
};

// Holds for every build: no pointer in these.
static_assert(sizeof(EFI_FILE_INFO) == 80, "EFI_FILE_INFO's fixed fields");
static_assert(offsetof(EFI_FILE_INFO, FileSize) == 8, "FileSize");
static_assert(offsetof(EFI_FILE_INFO, CreateTime) == 24, "CreateTime");
static_assert(offsetof(EFI_FILE_INFO, Attribute) == 72, "Attribute");
static_assert(sizeof(VENDOR_DEVICE_PATH) == 20, "VENDOR_DEVICE_PATH");
static_assert(offsetof(VENDOR_DEVICE_PATH, Guid) == 4, "VENDOR_DEVICE_PATH Guid");

#ifdef KELVO_ARM
// The 32-bit ARM layouts the firmware uses.
static_assert(offsetof(EFI_FILE_PROTOCOL, Open) == 8, "Open");
static_assert(offsetof(EFI_FILE_PROTOCOL, Close) == 12, "Close");
static_assert(offsetof(EFI_FILE_PROTOCOL, Read) == 20, "Read");
static_assert(offsetof(EFI_FILE_PROTOCOL, GetInfo) == 36, "GetInfo");
static_assert(offsetof(EFI_FILE_PROTOCOL, FlushEx) == 60, "FlushEx");
static_assert(sizeof(EFI_FILE_PROTOCOL) == 64, "EFI_FILE_PROTOCOL");
static_assert(offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == 8, "OpenVolume");
static_assert(sizeof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL) == 16, "EFI_SIMPLE_FILE_SYSTEM_PROTOCOL");
static_assert(sizeof(EFI_LOAD_FILE2_PROTOCOL) == 4, "EFI_LOAD_FILE2_PROTOCOL");
#endif

#endif
