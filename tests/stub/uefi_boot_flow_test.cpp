// The UEFI boot from the PE entry to the hand-over, on the fake firmware:
// the order of the steps, what a failed step prints and releases, what stays
// installed for the kernel, and the registers of the hand-over.
#include "lib/fdt/fdt.h"
#include "stub/boot_flow.h"
#include "stub/firmware.h"
#include "stub/globals.h"
#include "stub/host_support.h"
#include "stub/image_self.h"
#include "stub/processor_registers_host.h"
#include "stub/processor_state.h"
#include "tests/stub/fake_files.h"
#include "tests/stub/fake_graphics.h"
#include "tests/stub/stub_test.h"

#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

// The entry is declared here so that run_entry can call it directly, as the firmware would after
// loading the image.
extern "C" EFI_STATUS uefi_image_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table);

namespace {

// The pretend image ends at 0x4F55F800 and its heap at 0x4F56F618. Rounded up to pages these are
// 0x4F560000 and 0x4F570000, so the heap needs the 0x10 pages between them beyond the image's own.
const uint32_t image_base = 0x4F000000;
const uint32_t image_size = 0x55F800;
const uint32_t heap_end = image_base + 0x56F618;
const uint32_t heap_pages_from = image_base + 0x560000; // image_end rounded up to a page
const uint32_t heap_pages = 0x10;                       // up to heap_end rounded up

const EFI_GUID fdt_guid = {0xb1b621d5, 0xf19c, 0x41a5, {0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0}};
const EFI_GUID processor_state_guid = {0xef79e4aa, 0x3c3d, 0x4989, {0xb9, 0x02, 0x07, 0xa9, 0x43, 0xe5, 0x50, 0xd2}};
const EFI_GUID memreserve_guid = {0x888eb0c6, 0x8ede, 0x4ff5, {0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2}};
const EFI_GUID properties_guid = {0x880aaca3, 0x4adc, 0x4a04, {0x90, 0x79, 0xb7, 0x47, 0x34, 0x08, 0x25, 0xe5}};
const EFI_GUID screen_guid = {0xe03fc20a, 0x85dc, 0x406e, {0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95}};
const EFI_GUID rt_properties_guid = {0xeb66918a, 0x7eef, 0x402a, {0x84, 0x2e, 0x93, 0x1d, 0x21, 0xc3, 0x8a, 0xe9}};

struct handover {
  bool reached;
  EFI_STATUS status; // when not reached
  uint32_t r0, r1, r2;
  size_t console_chunks; // OutputString texts at the hand-over
};

// Both are globals because the hand-over hook is a plain function with no context argument. Static
// storage also keeps what the hook wrote intact across longjmp, which a local of the function
// calling setjmp would not promise.
jmp_buf handover_jump;
handover seen;

// Stands in for the jump to the decompressor, so it must not return into the boot flow: it records
// the registers and unwinds straight back to run_entry.
void catch_handover(uint32_t r0, uint32_t r1, uint32_t r2) {
  seen.reached = true;
  seen.r0 = r0;
  seen.r1 = r1;
  seen.r2 = r2;
  seen.console_chunks = fake_firmware().console.size();
  longjmp(handover_jump, 1);
}

// Runs one boot and tells its two outcomes apart. A boot that stops returns a status and leaves
// `reached` false; one that gets through arrives by catch_handover, with `status` still zero from
// the reset of `seen`.
handover run_entry(EFI_HANDLE image_handle) {
  seen = handover{};
  host_entry_from_uefi = catch_handover;
  // setjmp gives 0 on the direct call, which starts the boot, and 1 when catch_handover jumps
  // back, which skips the assignment.
  if (setjmp(handover_jump) == 0)
    seen.status = uefi_image_entry(image_handle, fake_firmware().system_table);
  return seen;
}

uint32_t be32(const uint8_t *p) {
  // Each byte is widened to unsigned before its shift, so a top byte of 0x80 or more cannot
  // overflow a signed int. The bytes D0 0D FE ED give 0xD00DFEED.
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

uint64_t be64(const uint8_t *p) { return (uint64_t(be32(p)) << 32) | be32(p + 4); }

// The result points into the tree itself, so it lasts only as long as the tree. When "/chosen" is
// missing the function returns before anything is written to `length`.
const uint8_t *chosen_property(uint32_t tree, const char *name, int *length) {
  const void *fdt = reinterpret_cast<const void *>(uintptr_t(tree));
  const int chosen = fdt_path_offset(fdt, "/chosen");
  if (chosen < 0)
    return nullptr;
  return static_cast<const uint8_t *>(fdt_getprop(fdt, chosen, name, length));
}

// Returns the first entry with this GUID, looking no further than NumberOfTableEntries. A test can
// therefore hide all tables by setting that count to 0.
void *installed_table(const EFI_GUID &guid) {
  const EFI_SYSTEM_TABLE *st = fake_firmware().system_table;
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i)
    if (std::memcmp(&st->ConfigurationTable[i].VendorGuid, &guid, sizeof guid) == 0)
      return st->ConfigurationTable[i].VendorTable;
  return nullptr;
}

// After a stopped boot only the installed tables' records stay in pool
// memory, and the final memory map when ExitBootServices itself failed
// (nothing is freed from that call on); no page stays held but the image's.
void expect_only_tables_left() {
  EXPECT_EQ(fake_live_page_total(), image_size >> 12) << "pages left held";
  // For a stopped boot, a call to ExitBootServices means that it failed, so the call count is
  // enough. The allowance stays at one block even when the call was retried.
  const bool exit_failed = fake_count_calls(fake_service::ExitBootServices) != 0;
  uint32_t others = 0;
  const EFI_SYSTEM_TABLE *st = fake_firmware().system_table;
  for (const fake_pool_block &block : fake_live_pool_blocks()) {
    bool installed = false;
    // A block is accounted for when some table entry points at its start; any other live block
    // counts as left behind.
    for (UINTN i = 0; i < st->NumberOfTableEntries; ++i)
      installed = installed || uintptr_t(st->ConfigurationTable[i].VendorTable) == block.address;
    others += installed ? 0 : 1;
  }
  EXPECT_EQ(others, exit_failed ? 1u : 0u) << "pool blocks left behind";
}

class BootFlow : public StubTest {
protected:
  // Both are replaced by each prepare, so a test has to read image.handle after its last prepare.
  fake_loaded_image image = {};
  void *firmware_tree = nullptr;

  // Tests start from this default boot. One that needs other options calls prepare again, which
  // resets the fakes, so injected failures, variables and extra tables have to be set up after
  // that call.
  void SetUp() override {
    StubTest::SetUp();
    prepare(u"console=ttyAMA0");
  }

  // A firmware that loaded the image at image_base from a volume holding
  // files, with these load options, a device-tree table and SVC mode with
  // the MMU on.
  void prepare(const std::u16string &options, const std::vector<fake_file> *files = nullptr) {
    fake_firmware_reset();
    host_image_self_reset();
    host_reset_processor_registers();
    // The low five bits of this CPSR are 0x13, SVC mode, and bit 0 of the SCTLR value below is the
    // MMU enable. The hand-over check later compares the recorded CPSR with this register.
    host_registers.cpsr = 0x600001d3;
    host_registers.sctlr = 0x00c5187d;
    host_image_span = image_span{image_base, image_base + image_size, heap_end};
    host_image_copy.status = EFI_ABORTED; // the copy's boot, when it runs, fails
    EFI_PHYSICAL_ADDRESS at = image_base;
    // The image's pages are taken through the firmware so that they count as held. With image_size
    // >> 12 = 0x55F, this is the page total that the stop tests expect to find afterwards.
    ASSERT_EQ(boot_services()->AllocatePages(AllocateAddress, EfiLoaderCode, image_size >> 12, &at), EFI_SUCCESS);
    fake_files_reset();
    image = fake_install_loaded_image(options, files != nullptr ? fake_install_volume(*files) : nullptr);
    image.protocol->ImageBase = reinterpret_cast<VOID *>(uintptr_t(image_base));
    image.protocol->ImageSize = image_size;
    firmware_tree = fake_low_alloc(0x1000);
    ASSERT_EQ(fdt_create_empty_tree(firmware_tree, 0x1000), 0);
    const int chosen = fdt_add_subnode(firmware_tree, 0, "chosen");
    ASSERT_GE(chosen, 0);
    // The length 6 includes the NUL. This property marks the firmware's tree, so a test can see
    // that its contents reached the kernel's tree.
    ASSERT_EQ(fdt_setprop(firmware_tree, chosen, "stdout-path", "/uart", 6), 0);
    fake_add_config_table(fdt_guid, firmware_tree);
    // Drops the calls made by the set-up itself, so that the first AllocatePages in the record is
    // the boot's own and not the image allocation above.
    fake_firmware().calls.clear();
  }

  std::string console() { return fake_console_text(); }

  // The ordinal, among all AllocatePool calls of a whole boot, of the one
  // that gave the memreserve entry.
  uint32_t memreserve_pool_call() {
    // Runs a whole boot to learn the address of the installed entry, then looks for the
    // AllocatePool call that returned it. The ordinal counts from 1, as fake_fail_call takes it.
    prepare(u"console=ttyAMA0");
    run_entry(image.handle);
    const uintptr_t entry = reinterpret_cast<uintptr_t>(installed_table(memreserve_guid));
    uint32_t ordinal = 0;
    for (const fake_call &call : fake_calls_of(fake_service::AllocatePool)) {
      ++ordinal;
      if (call.result == entry)
        break;
    }
    EXPECT_NE(entry, 0u);
    // The trial boot has left the fakes used, so the caller gets a fresh default boot. A caller
    // wanting other options must prepare once more, and the ordinal holds there only if those
    // options do not change the earlier allocations.
    prepare(u"console=ttyAMA0");
    return ordinal;
  }

  // What a successful boot hands the kernel.
  void expect_handed_over(const handover &result, const char *bootargs, bool with_memreserve = true) {
    // A failed ASSERT leaves only this helper, not the calling test; it keeps the checks below
    // from reading a tree that was not handed over.
    ASSERT_TRUE(result.reached) << std::hex << result.status << "\n" << console();
    // The kernel goes 0x8000 above a 2 MB boundary: 0x40208000 & 0x1FFFFF = 0x8000 passes,
    // whichever 2 MB window was chosen.
    EXPECT_EQ(result.r0 & 0x1FFFFF, 0x8000u);
    EXPECT_TRUE(fake_firmware().boot_services_exited);
    const uint8_t *tree = reinterpret_cast<const uint8_t *>(uintptr_t(result.r1));
    EXPECT_EQ(be32(tree), 0xD00DFEEDu);
    // The second word of a flattened tree's header is its total size, which r2 must repeat.
    EXPECT_EQ(result.r2, be32(tree + 4)) << "the packed tree's total size";
    int length = 0;
    // A null `bootargs` demands that the property be absent, which is stricter than an empty
    // string.
    const uint8_t *value = chosen_property(result.r1, "bootargs", &length);
    if (bootargs == nullptr) {
      EXPECT_EQ(value, nullptr);
    } else {
      ASSERT_NE(value, nullptr);
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(value)), bootargs);
    }
    value = chosen_property(result.r1, "kelvo,uefi-system-table", &length);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(be64(value), uintptr_t(fake_firmware().system_table));
    value = chosen_property(result.r1, "kelvo,uefi-mmap-desc-size", &length);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(be32(value), fake_firmware().descriptor_size);
    EXPECT_NE(installed_table(processor_state_guid), nullptr);
    const auto *memreserve = static_cast<const uint8_t *>(installed_table(memreserve_guid));
    if (with_memreserve) {
      ASSERT_NE(memreserve, nullptr);
      // The entry starts out empty, so its 16 bytes are expected to be zero.
      EXPECT_EQ(std::vector<uint8_t>(memreserve, memreserve + 16), std::vector<uint8_t>(16, 0));
    } else {
      EXPECT_EQ(memreserve, nullptr);
    }
    EXPECT_EQ(result.console_chunks, fake_firmware().console.size()) << "printed after the exit";
    EXPECT_EQ(processor_state_table->cpsr_after_exit, host_registers.cpsr);
  }
};

} // namespace

TEST_F(BootFlow, AWrongSignatureIsRefusedBeforeAnyCall) {
  // Flipping one bit is enough to spoil the signature. The table's services cannot be relied on
  // then, so even an error line would be a call too many.
  fake_firmware().system_table->Hdr.Signature ^= 1;
  const handover result = run_entry(image.handle);
  EXPECT_FALSE(result.reached);
  EXPECT_EQ(result.status, EFI_INVALID_PARAMETER);
  EXPECT_TRUE(fake_firmware().calls.empty());
}

TEST_F(BootFlow, ABootWithTheFirmwaresTreeReachesTheDecompressor) {
  const handover result = run_entry(image.handle);
  expect_handed_over(result, "console=ttyAMA0");
  EXPECT_NE(console().find("EFI stub: Booting Kelvo Kernel...\r\n"), std::string::npos) << console();
  EXPECT_NE(console().find("EFI stub: Using DTB from configuration table\r\n"), std::string::npos);
  // The firmware tree's own property came along.
  int length = 0;
  EXPECT_NE(chosen_property(result.r1, "stdout-path", &length), nullptr);
  // The decompressor's heap pages above the image are held, in place.
  const std::vector<fake_call> pages = fake_calls_of(fake_service::AllocatePages);
  // The checks below index the first page allocation, so the order matters: the heap is reserved
  // before other pages are asked for, which keeps the flow from taking that range itself.
  ASSERT_FALSE(pages.empty());
  EXPECT_EQ(pages[0].arguments[0], AllocateAddress);
  EXPECT_EQ(pages[0].arguments[2], heap_pages);
  EXPECT_EQ(pages[0].arguments[3], heap_pages_from);
  EXPECT_EQ(host_image_copy.calls, 0u);
}

TEST_F(BootFlow, NoTreeAnywhereGivesAnEmptyOneAndNoLoadOptionsNoBootargs) {
  prepare(u"");
  // This has to follow prepare, which adds the firmware's tree to the table. With no entries
  // visible and no "dtb=" option, an empty tree is the only source left.
  fake_firmware().system_table->NumberOfTableEntries = 0;
  const handover result = run_entry(image.handle);
  expect_handed_over(result, nullptr);
  EXPECT_NE(console().find("EFI stub: Generating empty DTB\r\n"), std::string::npos);
}

TEST_F(BootFlow, TakenPagesAboveTheImageMakeItRunFromACopy) {
  // Refusing this address makes the in-place reservation fail, which leads to the second
  // allocation: room for image and heap together, anywhere below a limit.
  fake_firmware().refused_page_addresses.push_back(heap_pages_from);
  // A known pattern in the image lets the comparison at the end show that its bytes were really
  // copied.
  std::memset(reinterpret_cast<void *>(uintptr_t(image_base)), 0x5A, image_size);
  host_image_copy.status = EFI_ABORTED; // what the copy's boot returned
  const handover result = run_entry(image.handle);
  EXPECT_FALSE(result.reached);
  EXPECT_EQ(result.status, EFI_ABORTED);
  ASSERT_EQ(host_image_copy.calls, 1u);
  const std::vector<fake_call> pages = fake_calls_of(fake_service::AllocatePages);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[1].arguments[0], AllocateMaxAddress);
  EXPECT_EQ(pages[1].arguments[1], EfiLoaderCode) << "the copy is code";
  const uint32_t copy = static_cast<uint32_t>(pages[1].result);
  // The copy needs the image and its heap in one piece: 0x4F560000 + 0x10000 - 0x4F000000 =
  // 0x570000 bytes, or 0x570 pages.
  const uint32_t copy_size = heap_pages_from + heap_pages * 4096 - image_base;
  EXPECT_EQ(pages[1].arguments[2], copy_size >> 12);
  EXPECT_EQ(host_image_copy.start, copy);
  EXPECT_EQ(host_image_copy.size, copy_size);
  // The boot restarts at the same distance from the copy's start as uefi_boot_flow has from
  // image_base. Using the original address would carry on in the old image, without room for the
  // heap.
  EXPECT_EQ(host_image_copy.entry, copy + (reinterpret_cast<uintptr_t>(&uefi_boot_flow) - image_base));
  EXPECT_EQ(host_image_copy.image_handle, image.handle);
  const auto *copied = reinterpret_cast<const uint8_t *>(uintptr_t(copy));
  EXPECT_EQ(std::memcmp(copied, reinterpret_cast<const void *>(uintptr_t(image_base)), image_size), 0);
  // The copy's boot failed: its pages go back, the image's own stay.
  EXPECT_EQ(fake_live_page_total(), image_size >> 12);
}

TEST_F(BootFlow, NoRoomForTheHeapAnywhereStopsWithALine) {
  // Both ways to get a heap are closed: the fixed address is refused, and the second
  // AllocatePages, the one for a copy, fails.
  fake_firmware().refused_page_addresses.push_back(heap_pages_from);
  fake_fail_call(fake_service::AllocatePages, 2, EFI_OUT_OF_RESOURCES);
  const handover result = run_entry(image.handle);
  EXPECT_FALSE(result.reached);
  EXPECT_EQ(result.status, EFI_OUT_OF_RESOURCES);
  // The comparison is of the whole console text, so it also shows that nothing is printed ahead of
  // this line.
  EXPECT_EQ(console(), "EFI stub: ERROR: Unable to reserve memory for the decompressor's heap.\r\n");
  EXPECT_EQ(host_image_copy.calls, 0u);
  EXPECT_EQ(fake_live_page_total(), image_size >> 12);
}

// Each failure that stops the boot: the flow's own line, the status, and
// only the installed tables left behind (their records are the only pool
// blocks still live; no page is held but the image's own).
struct stop_row {
  const char *name;
  fake_service service;
  // Counts calls of this service from 1 within the boot.
  uint32_t nth;
  const char *line;
  EFI_STATUS status;        // returned; 0: the injected one
  // Whether the processor-state table is expected after the stop. It is true for the failures that
  // come after that table was installed.
  bool processor_state_kept;
};

// Zero can mark "the injected status" because it is EFI_SUCCESS, which no stopped boot should
// return. The command-line and exit rows name their own status, since the flow replaces the
// injected EFI_DEVICE_ERROR there. The command line is the second AllocatePool because the
// processor state's record is allocated before it.
const stop_row stop_rows[] = {
    {"loaded image", fake_service::HandleProtocol, 1, "EFI stub: ERROR: Failed to get loaded image protocol\r\n", 0,
     true},
    {"command line", fake_service::AllocatePool, 2,
     "EFI stub: ERROR: getting command line via LOADED_IMAGE_PROTOCOL\r\n", EFI_OUT_OF_RESOURCES, true},
    {"kernel window", fake_service::GetMemoryMap, 1, "EFI stub: ERROR: Failed to relocate kernel\r\n", 0, true},
    {"exit", fake_service::ExitBootServices, 1, "EFI stub: ERROR: Failed to update FDT and exit boot services\r\n",
     EFI_LOAD_ERROR, true},
    {"processor state", fake_service::InstallConfigurationTable, 1,
     "EFI stub: ERROR: install_configuration_table() failed\r\n", 0, false},
};

TEST_F(BootFlow, AStoppedBootReleasesWhatItHeldAndKeepsItsTables) {
  for (const stop_row &row : stop_rows) {
    SCOPED_TRACE(row.name);
    prepare(u"console=ttyAMA0");
    // The failure is armed after prepare, whose reset would otherwise discard it.
    fake_fail_call(row.service, row.nth, EFI_DEVICE_ERROR);
    const handover result = run_entry(image.handle);
    ASSERT_FALSE(result.reached);
    EXPECT_EQ(result.status, row.status != 0 ? row.status : EFI_DEVICE_ERROR);
    EXPECT_NE(console().find(row.line), std::string::npos) << console();
    EXPECT_EQ(installed_table(processor_state_guid) != nullptr, row.processor_state_kept);
    expect_only_tables_left();
    EXPECT_EQ(fake_firmware().faults, std::vector<std::string>{});
  }
}

// Every firmware call failing in turn: the boot either stops with nothing
// left behind but tables, or goes on past an optional step to the kernel.
TEST_F(BootFlow, EveryFailingCallStopsCleanlyOrIsSurvived) {
  // Counts both outcomes, so that the checks at the end can tell a working sweep from one whose
  // failures did not reach the boot.
  uint32_t stopped = 0, survived = 0;
  fake_failure_sweep(
      EFI_OUT_OF_RESOURCES, [this] { prepare(u"console=ttyAMA0"); },
      [&](uint32_t nth) {
        SCOPED_TRACE("call " + std::to_string(nth));
        const handover result = run_entry(image.handle);
        // Reaching the kernel is allowed here whatever the failed call was; which steps are
        // optional is pinned down by the separate tests.
        if (result.reached) {
          ++survived;
          EXPECT_TRUE(fake_firmware().boot_services_exited);
        } else {
          ++stopped;
          EXPECT_TRUE(EFI_ERROR(result.status));
          expect_only_tables_left();
          // The stop says why with the flow's summary line, or the line of
          // the step that has none (processor state, heap); a copy that ran
          // and failed (the fake's copy returns EFI_ABORTED) has said its own.
          const std::string text = console();
          static const char *const stop_lines[] = {
              "ERROR: Failed to get loaded image protocol\r\n",
              "ERROR: getting command line via LOADED_IMAGE_PROTOCOL\r\n",
              "ERROR: Failed to parse options\r\n",
              "ERROR: Failed to relocate kernel\r\n",
              "ERROR: Failed to load device tree!\r\n",
              "ERROR: Failed to update FDT and exit boot services\r\n",
              "ERROR: allocate_pool() failed\r\n",
              "ERROR: install_configuration_table() failed\r\n",
              "ERROR: Unable to reserve memory for the decompressor's heap.\r\n",
          };
          // The sweep injects EFI_OUT_OF_RESOURCES, so EFI_ABORTED can be told apart as the status
          // of the copy's boot.
          bool said = result.status == EFI_ABORTED;
          for (const char *line : stop_lines)
            said = said || text.find(line) != std::string::npos;
          EXPECT_TRUE(said) << text;
          // The processor-state table stays once its step has succeeded.
          const bool record_made = text.find("Entering in SVC mode") != std::string::npos &&
                                   text.find("allocate_pool() failed") == std::string::npos &&
                                   text.find("install_configuration_table() failed") == std::string::npos;
          EXPECT_EQ(installed_table(processor_state_guid) != nullptr, record_made) << text;
        }
        fake_check_guards();
        EXPECT_EQ(fake_firmware().faults, std::vector<std::string>{});
        // Cleared so that a fault found in one pass is not reported again by the passes after it.
        fake_firmware().faults.clear();
      });
  // Low bounds rather than exact counts, so a firmware call added to the flow does not break the
  // test.
  EXPECT_GT(stopped, 5u);
  EXPECT_GT(survived, 0u);
}

TEST_F(BootFlow, QuietHidesTheBannerButNotTheErrors) {
  const uint32_t memreserve = memreserve_pool_call();
  // memreserve_pool_call leaves the default options in place, so the quiet boot is prepared after
  // it and the failure armed last. The failing entry provides an error line that must show despite
  // "quiet".
  prepare(u"quiet");
  fake_fail_call(fake_service::AllocatePool, memreserve, EFI_OUT_OF_RESOURCES);
  const handover result = run_entry(image.handle);
  expect_handed_over(result, "quiet", false);
  EXPECT_NE(console().find("EFI stub: ERROR: Failed to allocate memreserve entry!\r\n"), std::string::npos);
  EXPECT_EQ(console().find("Booting Kelvo Kernel"), std::string::npos);
  EXPECT_EQ(console().find("Using DTB"), std::string::npos);
  // This line still appears because the processor-state step runs before the command line is read,
  // when "quiet" is not yet known.
  EXPECT_NE(console().find("EFI stub: Entering in SVC mode with MMU enabled\r\n"), std::string::npos);
}

TEST_F(BootFlow, AFailedMemreserveEntryIsOnlyReported) {
  const uint32_t memreserve = memreserve_pool_call();
  // No new prepare is needed: memreserve_pool_call has just left a fresh boot with the options it
  // measured.
  fake_fail_call(fake_service::AllocatePool, memreserve, EFI_OUT_OF_RESOURCES);
  const handover result = run_entry(image.handle);
  ASSERT_TRUE(result.reached) << console();
  EXPECT_NE(console().find("EFI stub: ERROR: Failed to allocate memreserve entry!\r\n"), std::string::npos);
  EXPECT_EQ(installed_table(memreserve_guid), nullptr);
}

TEST_F(BootFlow, ARefusedMemreserveInstallationIsOnlyReported) {
  // The first installation is the processor state's, whose failure would stop the boot; the second
  // is the memreserve entry's.
  fake_fail_call(fake_service::InstallConfigurationTable, 2, EFI_OUT_OF_RESOURCES);
  const handover result = run_entry(image.handle);
  ASSERT_TRUE(result.reached) << console();
  EXPECT_NE(console().find("EFI stub: ERROR: Failed to install memreserve config table!\r\n"), std::string::npos);
}

TEST_F(BootFlow, WithSecureBootOnADtbItemAnywhereIsOnlyReported) {
  // The three strings hold "dtb=" as an option of its own, inside the longer name "xdtb=1", and
  // within quotes. All must trigger the message, so the test for it is wider than the parsing of
  // options.
  for (const char16_t *options : {u"dtb=\\a.dtb", u"console=x xdtb=1", u"\"dtb=quoted\""}) {
    prepare(options);
    // Secure Boot counts as on with SecureBoot at 1 and SetupMode at 0, so both variables are
    // given.
    fake_set_variable(u"SecureBoot", fake_global_variable_guid, 6, {1});
    fake_set_variable(u"SetupMode", fake_global_variable_guid, 6, {0});
    const handover result = run_entry(image.handle);
    ASSERT_TRUE(result.reached) << console();
    EXPECT_NE(console().find("EFI stub: ERROR: Ignoring DTB from command line.\r\n"), std::string::npos);
    EXPECT_NE(console().find("EFI stub: Using DTB from configuration table\r\n"), std::string::npos);
    // Opening a volume would take a further HandleProtocol call, so a count of one shows that the
    // file was not even looked for.
    EXPECT_EQ(fake_count_calls(fake_service::HandleProtocol), 1u) << "only the loaded image, no file system";
  }
}

TEST_F(BootFlow, TheRuntimePropertiesTableDecidesTheVirtualMapWithNovamap) {
  struct row {
    bool table;
    uint32_t supported;
    const char16_t *options;
    // The map is set unless the table lacks the bit or the option forbids it. 0x3FFF and 0x3F7F
    // differ only in 0x80, the bit for SetVirtualAddressMap. Without a table the service is taken
    // as supported, and "efi=novamap" wins even when the bit is set.
    bool map_set;
  } rows[] = {
      {false, 0, u"", true},
      {true, 0x3FFF, u"", true},
      {true, 0x3F7F, u"", false},
      {false, 0, u"efi=novamap", false},
      {true, 0x80, u"efi=novamap", false},
  };
  for (const row &r : rows) {
    prepare(r.options);
    // Static, so the address in the configuration table stays valid during the boot; each pass
    // rewrites the contents after prepare has dropped the previous entry.
    static uint32_t table[2];
    table[0] = 0x00080001; // Version 1, Length 8
    table[1] = r.supported;
    if (r.table)
      fake_add_config_table(rt_properties_guid, table);
    const handover result = run_entry(image.handle);
    ASSERT_TRUE(result.reached);
    EXPECT_EQ(fake_count_calls(fake_service::SetVirtualAddressMap), r.map_set ? 1u : 0u);
  }
}

TEST_F(BootFlow, ThePropertiesTableAsksForAnIdentityRuntimeMap) {
  for (uint64_t attribute : {0ull, 1ull, 2ull}) {
    prepare(u"");
    static uint64_t table[2];
    table[0] = 0x0000001000010000ull;
    table[1] = attribute;
    fake_add_config_table(properties_guid, table);
    // A value that no pass expects, so the check below fails if the boot leaves the variable
    // untouched.
    identity_runtime_map = 7;
    ASSERT_TRUE(run_entry(image.handle).reached);
    // Only bit 0 counts: the attributes 0, 1 and 2 give 0, 1 and 0.
    EXPECT_EQ(identity_runtime_map, attribute & 1);
  }
}

TEST_F(BootFlow, AFirmwareWithoutConsoleStillBoots) {
  // With the console gone, output must be dropped quietly; the boot is held to the same hand-over
  // as one with a console.
  fake_remove_con_out();
  expect_handed_over(run_entry(image.handle), "console=ttyAMA0");
  EXPECT_TRUE(fake_firmware().console.empty());
}

TEST_F(BootFlow, TheInitrdLimitSaturatesNearTheTop) {
  // The expected values fit rounding down to 4 MB and adding 512 MB: 0x40208000 and 0x40008000
  // both round to 0x40000000 and give 0x60000000. From 0xE0000000 up the sum would pass 32 bits,
  // so the limit becomes 0xFFFFFFFF instead of wrapping to a low address.
  EXPECT_EQ(initrd_address_limit(0x40208000), 0x60000000u);
  EXPECT_EQ(initrd_address_limit(0x40008000), 0x60000000u);
  EXPECT_EQ(initrd_address_limit(0xDFC08000), 0xFFC00000u);
  EXPECT_EQ(initrd_address_limit(0xE0008000), 0xFFFFFFFFu);
  EXPECT_EQ(initrd_address_limit(0xE0408000), 0xFFFFFFFFu);
  EXPECT_EQ(initrd_address_limit(0xFFE08000), 0xFFFFFFFFu);
}

// The screen description stays for the kernel only when the boot gets
// through; every stop after it was made takes it away and frees it.
TEST_F(BootFlow, TheScreenDescriptionIsTakenAwayByEveryLaterStop) {
  struct row {
    const char *name;
    const char16_t *options;
    fake_service service; // failing at its first call after the screen step
    bool reached;
    const char *line;
  } rows[] = {
      {"kernel window", u"", fake_service::GetMemoryMap, false, "EFI stub: ERROR: Failed to relocate kernel\r\n"},
      {"dtb= files", u"dtb=\\a.dtb", fake_service::HandleProtocol, false,
       "EFI stub: ERROR: Failed to load device tree!\r\n"},
      {"exit", u"", fake_service::ExitBootServices, false,
       "EFI stub: ERROR: Failed to update FDT and exit boot services\r\n"},
      {"none", u"", fake_service::any, true, ""},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    prepare(r.options);
    // Outputs from the previous pass are removed first, so each boot sees exactly one, and with it
    // one HandleProtocol call for graphics.
    fake_graphics_reset();
    fake_add_graphics_output({{{800, 600, PixelBlueGreenRedReserved8BitPerColor}}});
    // The graphics step reads no memory map; of HandleProtocol, the loaded
    // image's and the graphics output's calls come before the file system's.
    const uint32_t nth = r.service == fake_service::HandleProtocol ? 3 : 1;
    // The `any` row is the control: nothing is made to fail, and the description must survive.
    if (r.service != fake_service::any)
      fake_fail_call(r.service, nth, EFI_DEVICE_ERROR);
    const handover result = run_entry(image.handle);
    EXPECT_EQ(result.reached, r.reached) << console();
    if (!r.reached) {
      EXPECT_NE(console().find(r.line), std::string::npos) << console();
      EXPECT_EQ(installed_table(screen_guid), nullptr);
      // The table being gone is not enough: a record that was uninstalled but not freed would show
      // up here as a pool block left behind.
      expect_only_tables_left();
    } else {
      EXPECT_NE(installed_table(screen_guid), nullptr);
    }
  }
}

// A tree of its own as a "dtb=" file: it is the kernel's, and its pages go
// back when a later step stops the boot; likewise the initial RAM disk's.
TEST_F(BootFlow, FilesAndTheInitrdReachTheKernelOrGoBackOnAStop) {
  // The buffer is larger than needed because properties are added in place; packing and the resize
  // then cut it to the tree's real size, so the file holds no slack.
  std::vector<uint8_t> tree(0x400);
  ASSERT_EQ(fdt_create_empty_tree(tree.data(), static_cast<int>(tree.size())), 0);
  ASSERT_EQ(fdt_setprop(tree.data(), 0, "model", "from a file", 12), 0);
  ASSERT_EQ(fdt_pack(tree.data()), 0);
  tree.resize(fdt_totalsize(tree.data()));
  const std::vector<fake_file> files = {
      {text_file(u"a.dtb", std::string(tree.begin(), tree.end()))}};
  // Three pages of one byte value, so that a short or misplaced copy shows in the comparison
  // below.
  const std::vector<uint8_t> initrd(0x3000, 0xA7);

  for (bool exit_fails : {false, true}) {
    SCOPED_TRACE(exit_fails ? "exit fails" : "boots");
    prepare(u"dtb=a.dtb", &files);
    fake_install_initrd_provider(initrd);
    if (exit_fails)
      fake_fail_call(fake_service::ExitBootServices, 1, EFI_DEVICE_ERROR);
    const handover result = run_entry(image.handle);
    // Checked for both passes, since the tree is loaded before the exit is tried.
    EXPECT_NE(console().find("EFI stub: Using DTB from command line\r\n"), std::string::npos) << console();
    if (exit_fails) {
      ASSERT_FALSE(result.reached);
      // The injected EFI_DEVICE_ERROR is replaced by the flow's own status for a failed exit.
      EXPECT_EQ(result.status, EFI_LOAD_ERROR);
      expect_only_tables_left();
      continue;
    }
    expect_handed_over(result, "dtb=a.dtb");
    const void *fdt = reinterpret_cast<const void *>(uintptr_t(result.r1));
    int length = 0;
    const char *model = static_cast<const char *>(fdt_getprop(fdt, 0, "model", &length));
    ASSERT_NE(model, nullptr);
    EXPECT_STREQ(model, "from a file");
    const uint8_t *start = chosen_property(result.r1, "kelvo,initrd-start", &length);
    const uint8_t *end = chosen_property(result.r1, "kelvo,initrd-end", &length);
    ASSERT_NE(start, nullptr);
    ASSERT_NE(end, nullptr);
    // The end address is exclusive, so the difference is exactly the disk's size.
    ASSERT_EQ(be64(end) - be64(start), initrd.size());
    const auto *bytes = reinterpret_cast<const uint8_t *>(uintptr_t(be64(start)));
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + initrd.size()), initrd);
    // The limit depends on where the kernel was put, so it is computed from the r0 of this same
    // boot.
    EXPECT_LE(be64(end), initrd_address_limit(result.r0));
  }
}

TEST_F(BootFlow, AStaleMapKeyIsRetriedOnceOnly) {
  // EFI_INVALID_PARAMETER is how ExitBootServices reports an outdated map key. It earns one more
  // try, whereas the EFI_DEVICE_ERROR of the other tests stops the boot although a second call
  // would have succeeded.
  fake_fail_call(fake_service::ExitBootServices, 1, EFI_INVALID_PARAMETER);
  expect_handed_over(run_entry(image.handle), "console=ttyAMA0");
  EXPECT_EQ(fake_count_calls(fake_service::ExitBootServices), 2u);

  prepare(u"console=ttyAMA0");
  // The last argument makes two calls in a row fail. The total must stay at two, which shows that
  // the retry is not a loop.
  fake_fail_call(fake_service::ExitBootServices, 1, EFI_INVALID_PARAMETER, 2);
  const handover result = run_entry(image.handle);
  EXPECT_FALSE(result.reached);
  EXPECT_EQ(result.status, EFI_LOAD_ERROR);
  EXPECT_EQ(fake_count_calls(fake_service::ExitBootServices), 2u);
  // The two lines are matched as one string, so they must follow each other directly: first the
  // failed exit, then the flow's summary.
  EXPECT_NE(console().find("EFI stub: ERROR: Exit boot services failed.\r\n"
                           "EFI stub: ERROR: Failed to update FDT and exit boot services\r\n"),
            std::string::npos)
      << console();
  expect_only_tables_left();
}
