// Host-only: puts the stub's global state back to its load values, as a
// fresh image would have it (stub/globals_host.cpp).
#ifndef KELVO_STUB_HOST_SUPPORT_H
#define KELVO_STUB_HOST_SUPPORT_H

void host_stub_reset_globals();

#endif
