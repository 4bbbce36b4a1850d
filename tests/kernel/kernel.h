// The test kernel: what a booted kernel sees, reported over semihosting.
// Freestanding A32 code for ARMv4 and later, position independent: every
// symbol is hidden so that the compiler reaches it relative to the program
// counter, and no data holds an absolute address.
#ifndef KELVO_TEST_KERNEL_H
#define KELVO_TEST_KERNEL_H

#pragma GCC visibility push(hidden)

typedef unsigned char u8;
typedef unsigned int u32;
typedef unsigned long long u64;

// Written by entry.S on the stack before anything else runs.
struct entry_state {
    u32 r0;
    u32 r1;
    u32 r2;
    u32 cpsr;
    u32 entry;  // run address of the kernel's first byte
    u32 pad;    // keeps the stack 8-byte aligned
};

// One report line: "KELVO-TEST <item>[=<value>][ <field>=<value>]...".
// Long enough for a 1 KiB command line with every byte escaped.
const u32 REPORT_LINE_MAX = 4608;
struct report_line {
    char text[REPORT_LINE_MAX];
    u32 length;
    bool overflow;
};

// report.cpp
void line_start(report_line* line, const char* item);
void line_text(report_line* line, const char* text);
void line_bytes(report_line* line, const u8* bytes, u32 count);
void line_hex32(report_line* line, u32 value);
void line_value_hex32(report_line* line, u32 value);
void line_value_word(report_line* line, const char* word);
void line_field_hex32(report_line* line, const char* name, u32 value);
void line_field_hex64(report_line* line, const char* name, u64 value);
void line_value_dec(report_line* line, u32 value);
void line_value_quoted(report_line* line, const u8* bytes, u32 count);
void line_value_hexbytes(report_line* line, const u8* bytes, u32 count);
void line_field_dec(report_line* line, const char* name, u32 value);
void line_field_word(report_line* line, const char* name, const char* word);
void line_field_quoted(report_line* line, const char* name, const u8* bytes, u32 count);
void line_send(report_line* line);
void report_hex32(report_line* line, const char* item, u32 value);
void report_word(report_line* line, const char* item, const char* word);

// semihosting.cpp
void semihost_write0(const char* text);
void semihost_exit(bool success) __attribute__((noreturn));

// cpu_state.cpp: processor registers, read only where they exist.
void report_cpu_state(report_line* line, u32 cpsr);

// table_check.cpp: the flat section map left below the entry address.
void report_translation_table(report_line* line, u32 entry);

// body_check.cpp: the body's CRC-32 against the value the build stored.
bool report_body_check(report_line* line);
u32 crc32_of(const u8* data, u32 size);

// What the EFI stub wrote into "/chosen" for the kernel; zero when absent.
struct uefi_facts {
    u64 system_table;
    u64 mmap_start;
    u32 mmap_size;
    u32 desc_size;
    u32 desc_version;
    u64 initrd_start;
    u64 initrd_end;
    u64 pci_ecam;  // configuration space of a generic ECAM host bridge, 0 if none
};

// boot_info.cpp: the device tree or ATAG list that r2 points to.
void report_boot_info(report_line* line, u32 r2, uefi_facts* facts);

// uefi_info.cpp: the memory map and configuration tables a UEFI boot left.
void report_uefi_info(report_line* line, const uefi_facts* facts);

// uefi_info.cpp: the physical address of the configuration table with this
// GUID (16 bytes in the UEFI byte order), or 0.
u64 uefi_config_table_address(const uefi_facts* facts, const u8* guid);

// tpm_log_check.cpp: the TPM event-log table, its log, and the same bytes elsewhere.
void report_tpm_event_log(report_line* line, const uefi_facts* facts);

// initrd_check.cpp: the bytes between "kelvo,initrd-start" and "-end".
void report_initrd_bytes(report_line* line, const uefi_facts* facts);

// pci_info.cpp: the PCI-to-PCI bridges on bus 0 and their Command registers.
void report_pci_bridges(report_line* line, u64 ecam);

// Small helpers shared by the readers.
u32 read_be32(const u8* p);
u32 read_le32(const u8* p);
bool text_equal(const u8* bytes, u32 count, const char* text);

// Compiler-called memory routines (struct copies and clears).
extern "C" void* memcpy(void* dest, const void* src, unsigned long n);
extern "C" void* memset(void* dest, int value, unsigned long n);

#endif
