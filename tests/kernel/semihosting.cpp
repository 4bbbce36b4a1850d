// ARM semihosting in A32 state: SVC 0x123456 with the operation in r0 and
// its argument in r1. A debugger or emulator serves the call; were it taken
// as a real SVC exception in SVC mode, it would overwrite SVC mode's lr (and
// SPSR), so lr is declared clobbered and the compiler keeps its own copy.
#include "tests/kernel/kernel.h"

namespace {

const u32 SYS_WRITE0 = 0x04;
const u32 SYS_EXIT = 0x18;
// Reasons for SYS_EXIT: an emulator ends with status 0 for a normal
// application exit and with a failure status for any other reason.
const u32 ADP_STOPPED_APPLICATION_EXIT = 0x20026;
const u32 ADP_STOPPED_RUNTIME_ERROR_UNKNOWN = 0x20023;

u32 semihost_call(u32 operation, u32 argument) {
    register u32 r0 asm("r0") = operation;
    register u32 r1 asm("r1") = argument;
    asm volatile("svc 0x123456" : "+r"(r0) : "r"(r1) : "memory", "lr", "cc");
    return r0;
}

}  // namespace

void semihost_write0(const char* text) {
    semihost_call(SYS_WRITE0, reinterpret_cast<u32>(text));
}

void semihost_exit(bool success) {
    semihost_call(SYS_EXIT, success ? ADP_STOPPED_APPLICATION_EXIT : ADP_STOPPED_RUNTIME_ERROR_UNKNOWN);
    // Without a semihosting host the call returns (or is an SVC exception
    // that returns); nothing is left to do but wait.
    for (;;)
        asm volatile("" ::: "memory");
}
