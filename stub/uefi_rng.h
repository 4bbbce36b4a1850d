// The firmware's random number generator, EFI_RNG_PROTOCOL, laid out as in
// stub/uefi.h: pointers are the compiler's own, the checks hold for 32-bit ARM.
#ifndef KELVO_STUB_UEFI_RNG_H
#define KELVO_STUB_UEFI_RNG_H

#include "stub/uefi.h"

// An algorithm is named by its GUID; a null algorithm asks for the
// firmware's default one.
typedef EFI_GUID EFI_RNG_ALGORITHM;

struct EFI_RNG_PROTOCOL;

typedef EFI_STATUS (*EFI_RNG_GET_INFO)(EFI_RNG_PROTOCOL *This, UINTN *RNGAlgorithmListSize,
                                       EFI_RNG_ALGORITHM *RNGAlgorithmList);
typedef EFI_STATUS (*EFI_RNG_GET_RNG)(EFI_RNG_PROTOCOL *This, EFI_RNG_ALGORITHM *RNGAlgorithm,
                                      UINTN RNGValueLength, UINT8 *RNGValue);

// 3152bca5-eade-433d-862e-c01cdc291f44
struct EFI_RNG_PROTOCOL {
  EFI_RNG_GET_INFO GetInfo;
  EFI_RNG_GET_RNG GetRNG;
};

#define EFI_RNG_PROTOCOL_GUID                                                                            \
  { 0x3152bca5, 0xeade, 0x433d, { 0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44 } }
// Output straight from the noise source, without conditioning.
#define EFI_RNG_ALGORITHM_RAW                                                                            \
  { 0xe43176d7, 0xb6e8, 0x4827, { 0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61 } }

#ifdef KELVO_ARM
static_assert(offsetof(EFI_RNG_PROTOCOL, GetRNG) == 4, "GetRNG");
static_assert(sizeof(EFI_RNG_PROTOCOL) == 8, "EFI_RNG_PROTOCOL");
#endif

#endif
