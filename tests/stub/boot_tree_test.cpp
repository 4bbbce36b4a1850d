// The kernel's device tree: the old tree or an empty one, no memory
// reservations, the hand-over facts in "/chosen", and the failures of its
// building with what each gives back.
#include "lib/fdt/fdt.h"
#include "stub/boot_tree.h"
#include "stub/globals.h"
#include "tests/stub/stub_test.h"
#include "tests/stub/tree_fixtures.h"

#include <cstring>
#include <map>
#include <optional>

namespace {

class BootTree : public StubTest {};

using bytes = std::vector<uint8_t>;
using maybe_bytes = std::optional<bytes>;

// The configuration-table GUID under which UEFI firmware publishes a flattened device tree.
// FirmwareTableAbsentBadOrGood installs its tree under it, so a wrong byte here would look like
// "no table".
const EFI_GUID device_tree_guid = fake_guid(0xb1b621d5, 0xf19c, 0x41a5, {0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0});

// An old tree in memory whose end abuts an inaccessible page: any read past
// the bytes given faults.
const void *old_tree_copy(const bytes &tree, size_t size) {
  // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void. An
  // empty fixture is recorded as a failure and the call goes on.
  EXPECT_FALSE(tree.empty()) << "fixture missing";
  // size may be less than the tree's own length: the truncation case passes 0x1000 for a tree of
  // 0x1400, so that a read beyond the loaded part faults instead of passing unnoticed.
  return fake_guarded_copy(tree.data(), size);
}

const void *old_tree_copy(const bytes &tree) { return old_tree_copy(tree, tree.size()); }

// Printed once the first memory map read has succeeded and before the tree block is requested:
// TheFirstMapReadFailing expects no such line, TheTreeBlockCannotBeHad expects it ahead of its
// error.
const std::string exiting_line = "EFI stub: Exiting boot services...\r\n";

// The checks every kernel tree passes after a successful hand-over.
void expect_kernel_tree(const handover_result &result) {
  // The ASSERTs here return from this helper only. A caller that goes on to use the tree must test
  // HasFatalFailure() itself, or it may follow a null pointer.
  ASSERT_EQ(result.status, EFI_SUCCESS);
  ASSERT_NE(result.tree, 0u);
  const void *tree = result.tree_pointer();
  EXPECT_EQ(fdt_check_header(tree), 0);
  EXPECT_EQ(fdt_num_mem_rsv(tree), 0);
  // Stored as eight big-endian bytes whatever the pointer width, so the reader needs no knowledge
  // of the stub's word size.
  EXPECT_EQ(tree_property(tree, "/chosen", "kelvo,uefi-system-table"),
            maybe_bytes(be_bytes(reinterpret_cast<uintptr_t>(fake_firmware().system_table), 8)));
  // The tree block stays allocated for the kernel: 512 pages below 4 GiB.
  ASSERT_EQ(fake_firmware().live_pages.size(), 1u);
  EXPECT_EQ(fake_firmware().live_pages[0].address, result.tree);
  // 512 pages of 4 KiB are 0x200000 bytes. The block keeps this full size even though the packed
  // tree in it is smaller.
  EXPECT_EQ(fake_firmware().live_pages[0].pages, 512u);
  EXPECT_EQ(fake_firmware().live_pages[0].type, EfiLoaderData);
  const std::vector<fake_call> allocations = fake_calls_of(fake_service::AllocatePages);
  ASSERT_EQ(allocations.size(), 1u);
  // With AllocateMaxAddress the fourth argument goes in as the highest acceptable address, here
  // the last byte below 4 GiB. The kernel takes the tree's address as a 32-bit value, so a higher
  // block could not be handed over.
  EXPECT_EQ(allocations[0].arguments[0], AllocateMaxAddress);
  EXPECT_EQ(allocations[0].arguments[3], 0xFFFFFFFFu);
  EXPECT_TRUE(fake_firmware().boot_services_exited);
}

struct tree_row {
  const char *what;
  const char *old_tree; // fixture name, or null for none
  // Size 0 stands for "length unknown" and turns the truncation test off; a real size is compared
  // with the length in the tree's header.
  bool pass_size;       // old_tree_size the tree's bytes, else 0
  const char *command_line;
  UINT64 initrd_start;
  // A size of 0 means no initrd: nothing is written, so initrd values already in an old tree stay
  // and an empty tree gets none.
  UINT64 initrd_size;
  // Properties by node and name; nothing: the property must be missing.
  std::vector<std::pair<std::pair<const char *, const char *>, maybe_bytes>> properties;
};

const bytes two = be_bytes(2, 4);

// The end property is start plus size, not the size: 0x48000000 + 0x00800000 gives 0x48800000. In
// the row that passes 4 GiB, 0xFFF00000 + 0x00200000 must give 0x100100000; a 32-bit sum would
// wrap to 0x00100000. The cell counts are 2 only where the tree starts empty or already had them;
// with_chosen keeps its 1.
std::vector<tree_row> tree_rows() {
  return {
      {"no old tree, no command line, no initrd", nullptr, false, nullptr, 0, 0,
       {{{"/", "#address-cells"}, two},
        {{"/", "#size-cells"}, two},
        {{"/chosen", "bootargs"}, std::nullopt},
        {{"/chosen", "kelvo,initrd-start"}, std::nullopt},
        {{"/chosen", "kelvo,initrd-end"}, std::nullopt}}},
      {"no old tree, an empty command line", nullptr, false, "", 0, 0,
       {{{"/chosen", "bootargs"}, std::nullopt}}},
      {"no old tree, a command line and an initrd", nullptr, false, "console=ttyAMA0 efi=debug", 0x48000000,
       0x00800000,
       {{{"/", "#address-cells"}, two},
        {{"/chosen", "bootargs"}, text_bytes("console=ttyAMA0 efi=debug")},
        {{"/chosen", "kelvo,initrd-start"}, bytes{0, 0, 0, 0, 0x48, 0, 0, 0}},
        {{"/chosen", "kelvo,initrd-end"}, bytes{0, 0, 0, 0, 0x48, 0x80, 0, 0}}}},
      {"an initrd whose end passes 4 GiB: a 64-bit sum", nullptr, false, nullptr, 0xFFF00000, 0x00200000,
       {{{"/chosen", "kelvo,initrd-start"}, bytes{0, 0, 0, 0, 0xFF, 0xF0, 0, 0}},
        {{"/chosen", "kelvo,initrd-end"}, bytes{0, 0, 0, 1, 0, 0x10, 0, 0}}}},
      {"old tree with three reservations and a /chosen: its values stay", "with_chosen", true, nullptr, 0, 0,
       {{{"/", "#address-cells"}, be_bytes(1, 4)},
        {{"/", "model"}, text_bytes("kelvo test board")},
        {{"/chosen", "bootargs"}, text_bytes("console=ttyAMA0 old")},
        {{"/chosen", "kelvo,initrd-start"}, be_bytes(0x44000000, 8)},
        {{"/chosen", "kelvo,initrd-end"}, be_bytes(0x44100000, 8)},
        {{"/chosen", "stdout-path"}, text_bytes("/pl011@9000000")},
        {{"/pl011@9000000", "compatible"}, text_bytes("arm,pl011")}}},
      {"old tree with /chosen, an empty command line: the old bootargs stay", "with_chosen", true, "", 0, 0,
       {{{"/chosen", "bootargs"}, text_bytes("console=ttyAMA0 old")}}},
      {"old tree with /chosen, new values replace the old", "with_chosen", false, "root=/dev/vda2", 0x48000000,
       0x00800000,
       {{{"/chosen", "bootargs"}, text_bytes("root=/dev/vda2")},
        {{"/chosen", "kelvo,initrd-start"}, bytes{0, 0, 0, 0, 0x48, 0, 0, 0}},
        {{"/chosen", "kelvo,initrd-end"}, bytes{0, 0, 0, 0, 0x48, 0x80, 0, 0}},
        {{"/chosen", "stdout-path"}, text_bytes("/pl011@9000000")}}},
      {"old tree without /chosen: the node is added", "without_chosen", true, "quiet", 0, 0,
       {{{"/", "#address-cells"}, two},
        {{"/", "compatible"}, text_bytes("kelvo,test-machine")},
        {{"/memory@40000000", "device_type"}, text_bytes("memory")},
        {{"/chosen", "bootargs"}, text_bytes("quiet")}}},
      {"old tree of 0x1400 bytes, size 0: no truncation test", "without_chosen_0x1400", false, nullptr, 0, 0,
       {{{"/", "compatible"}, text_bytes("kelvo,test-machine")}}},
  };
}

} // namespace

TEST_F(BootTree, FirmwareTableAbsentBadOrGood) {
  const bytes tree = load_stub_tree("without_chosen");
  ASSERT_FALSE(tree.empty());
  struct row {
    const char *what;
    bool install;
    bool damage_magic;
    bool found;
    const char *text;
  } rows[] = {
      {"no table", false, false, false, ""},
      {"bad magic", true, true, false,
       "EFI stub: ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\r\n"},
      {"a good tree", true, false, true, ""},
  };
  // In the "no table" row the tree is in memory but not installed, which must give null without
  // any message: absence is normal, only a bad header deserves a line.
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    fake_firmware_reset();
    bytes copy = tree;
    // Only the first byte of the magic changes, from 0xD0 to 0x2F; the rest of the tree stays
    // intact, so the magic alone decides the outcome.
    if (r.damage_magic)
      copy[0] ^= 0xFF;
    void *table = fake_low_alloc(copy.size());
    std::memcpy(table, copy.data(), copy.size());
    if (r.install)
      fake_add_config_table(device_tree_guid, table);
    // A marker that no fixture size should equal. On failure it must come back unchanged, which
    // shows that the size is written only together with a found tree.
    UINT32 size = 0xABCD;
    VOID *found = tree_from_firmware_table(&size);
    EXPECT_EQ(found, r.found ? table : nullptr);
    EXPECT_EQ(size, r.found ? static_cast<UINT32>(tree.size()) : 0xABCDu);
    EXPECT_EQ(fake_console_text(), r.text);
    // Used in place: nothing is allocated or changed.
    EXPECT_TRUE(fake_firmware().calls.size() == fake_count_calls(fake_service::OutputString));
    EXPECT_EQ(0, std::memcmp(table, copy.data(), copy.size()));
  }
}

TEST_F(BootTree, TheTreesOfTheEdgeCases) {
  for (const tree_row &row : tree_rows()) {
    SCOPED_TRACE(row.what);
    // Clears the previous row's block and call records; expect_kernel_tree insists on exactly one
    // live block and one AllocatePages call.
    fake_firmware_reset();
    handover_args args;
    bytes old;
    if (row.old_tree != nullptr) {
      old = load_stub_tree(row.old_tree);
      args.old_tree = old_tree_copy(old);
      args.old_tree_size = row.pass_size ? static_cast<UINT32>(old.size()) : 0;
    }
    const bytes old_before = old;
    args.command_line = row.command_line;
    args.initrd_start = row.initrd_start;
    args.initrd_size = row.initrd_size;
    const handover_result result = run_handover(args);
    expect_kernel_tree(result);
    // Without this the property checks below would run on a tree that a failed hand-over never
    // delivered.
    if (HasFatalFailure())
      return;
    for (const auto &property : row.properties) {
      SCOPED_TRACE(std::string(property.first.first) + " " + property.first.second);
      EXPECT_EQ(tree_property(result.tree_pointer(), property.first.first, property.first.second),
                property.second);
    }
    // The old tree is only read.
    if (args.old_tree != nullptr) {
      EXPECT_EQ(0, std::memcmp(args.old_tree, old_before.data(), old_before.size()));
    }
    EXPECT_EQ(fake_console_text(), exiting_line);
  }
}

TEST_F(BootTree, TheOldTreesReservationsAreAllGone) {
  const bytes old = load_stub_tree("with_chosen");
  // Guards the fixture: if it had no reservations, finding none in the new tree would prove
  // nothing.
  ASSERT_EQ(fdt_num_mem_rsv(old.data()), 3);
  handover_args args;
  args.old_tree = old_tree_copy(old);
  const handover_result result = run_handover(args);
  expect_kernel_tree(result);
  // The three entries are dropped from the kernel's copy, not from the old tree.
  EXPECT_EQ(fdt_num_mem_rsv(args.old_tree), 3);
}

// Between packing and ExitBootServices the four memory-map properties are
// placeholders of their final sizes; afterwards they describe the final
// map, and the packed tree has not grown.
TEST_F(BootTree, PlaceholdersBeforeTheExitFinalValuesAfter) {
  // The cast gives both list elements the same type; a bare nullptr would leave the list's type
  // undeducible.
  for (const char *old_name : {static_cast<const char *>(nullptr), "with_chosen"}) {
    SCOPED_TRACE(old_name != nullptr ? old_name : "empty tree");
    fake_firmware_reset();
    // Descriptors of 48 bytes, larger than the 40 of EFI_MEMORY_DESCRIPTOR, and the unusual
    // version 7 below make sure that the properties carry what the firmware reported rather than
    // sizeof or a constant.
    fake_set_memory_map({{EfiConventionalMemory, 0x40000000, 0x10000},
                         {EfiRuntimeServicesData, 0x3F000000, 16, EFI_MEMORY_RUNTIME}},
                        48);
    fake_firmware().descriptor_version = 7;
    UINT32 tree_out = 0;
    bytes seen_before;
    uint32_t size_before = 0;
    fake_firmware().memory_map_hook = [&](UINTN *, EFI_MEMORY_DESCRIPTOR *, UINTN *, UINTN *, UINT32 *,
                                          EFI_STATUS *) {
      // The map is also read before the tree block exists, when tree_out is still 0; waiting for
      // one AllocatePages call skips that read. The empty() test then keeps the first sight of the
      // packed tree and ignores later reads.
      if (fake_count_calls(fake_service::AllocatePages) == 1 && seen_before.empty()) {
        const void *tree = reinterpret_cast<const void *>(static_cast<uintptr_t>(tree_out));
        seen_before = map_properties(tree);
        size_before = fdt_totalsize(tree);
      }
      return false;
    };
    bytes old;
    void *old_tree = nullptr;
    if (old_name != nullptr) {
      old = load_stub_tree(old_name);
      old_tree = const_cast<void *>(old_tree_copy(old));
    }
    fake_firmware().image_handle = fake_new_handle();
    // Called directly rather than through run_handover, since the hook has to look at tree_out
    // while the call is still running.
    ASSERT_EQ(build_boot_tree_and_leave_firmware(fake_firmware().image_handle, &tree_out, 0, 0, "a", old_tree, 0),
              EFI_SUCCESS);
    const void *tree = reinterpret_cast<const void *>(static_cast<uintptr_t>(tree_out));
    // Twenty bytes: an 8-byte map address and three 4-byte words for map size, descriptor size and
    // version, all still 0xFF.
    EXPECT_EQ(seen_before, bytes(20, 0xFF));
    EXPECT_EQ(fdt_totalsize(tree), size_before);
    EXPECT_LT(size_before, 0x200000u);

    // The final map is the pool block allocated last, left for the kernel.
    const std::vector<fake_pool_block> live = fake_live_pool_blocks();
    ASSERT_EQ(live.size(), 2u);
    // The expected bytes follow the same order: address, then 2 x 48 = 96, 48 and 7, big-endian.
    bytes expected = be_bytes(live[1].address, 8);
    for (uint64_t value : {2u * 48u, 48u, 7u}) {
      const bytes word = be_bytes(value, 4);
      expected.insert(expected.end(), word.begin(), word.end());
    }
    EXPECT_EQ(map_properties(tree), expected);
  }
}

struct failure_row {
  const char *what;
  // Fills in the arguments and may park its altered tree in the vector, which lives until the row
  // has been checked.
  std::function<void(handover_args &, std::vector<bytes> &)> prepare;
  std::string lines; // after "Exiting boot services..."
};

TEST_F(BootTree, TreeFailuresGiveBackTheBlockAndTheBuffer) {
  const std::string construct = "EFI stub: ERROR: Unable to construct new device tree.\r\n";
  const std::vector<failure_row> rows = {
      {"bad magic",
       [](handover_args &args, std::vector<bytes> &keep) {
         keep.push_back(load_stub_tree("without_chosen"));
         // The last byte of the magic, 0xED, becomes 0xEC.
         keep.back()[3] ^= 0x01;
         args.old_tree = old_tree_copy(keep.back());
       },
       "EFI stub: ERROR: Device Tree header not valid!\r\n" + construct},
      {"a version no reader handles",
       [](handover_args &args, std::vector<bytes> &keep) {
         keep.push_back(load_stub_tree("without_chosen"));
         // Header words 20 and 24 are the version and the last compatible version, big-endian, so
         // the low byte is at +3. Lowering both keeps them consistent with each other, leaving the
         // version itself as the reason for refusal.
         keep.back()[20 + 3] = 1; // version 1
         keep.back()[24 + 3] = 1;
         args.old_tree = old_tree_copy(keep.back());
       },
       "EFI stub: ERROR: Device Tree header not valid!\r\n" + construct},
      {"0x1000 bytes loaded of a tree of 0x1400",
       [](handover_args &args, std::vector<bytes> &keep) {
         keep.push_back(load_stub_tree("without_chosen_0x1400"));
         EXPECT_EQ(fdt_totalsize(keep.back().data()), 0x1400u);
         // Only the loaded bytes may be read.
         args.old_tree = old_tree_copy(keep.back(), 0x1000);
         args.old_tree_size = 0x1000;
       },
       "EFI stub: ERROR: Truncated device tree! foo!\r\n" + construct},
      {"one byte short",
       [](handover_args &args, std::vector<bytes> &keep) {
         keep.push_back(load_stub_tree("with_chosen"));
         args.old_tree = old_tree_copy(keep.back());
         // The copy is whole and only the stated size is short. Together with the with_chosen row
         // that passes the exact size and succeeds, this pins the limit to the byte.
         args.old_tree_size = static_cast<UINT32>(keep.back().size() - 1);
       },
       "EFI stub: ERROR: Truncated device tree! foo!\r\n" + construct},
      {"a damaged structure block that the copy refuses",
       [](handover_args &args, std::vector<bytes> &keep) {
         keep.push_back(load_stub_tree("with_chosen"));
         bytes &tree = keep.back();
         // The big-endian header word at 8 is the offset of the structure block.
         const uint32_t struct_at = (uint32_t{tree[8]} << 24) | (uint32_t{tree[9]} << 16) |
                                    (uint32_t{tree[10]} << 8) | tree[11];
         // The header stays intact, so neither the header line nor the truncation line appears and
         // the construct line stands alone.
         tree[struct_at + 3] = 0x09; // no token
         args.old_tree = old_tree_copy(tree);
       },
       construct},
  };
  for (const failure_row &row : rows) {
    SCOPED_TRACE(row.what);
    fake_firmware_reset();
    handover_args args;
    std::vector<bytes> keep;
    row.prepare(args, keep);
    const handover_result result = run_handover(args);
    EXPECT_EQ(result.status, EFI_LOAD_ERROR);
    EXPECT_EQ(fake_console_text(), exiting_line + row.lines);
    // tree_out names the block, already given back whole.
    ASSERT_NE(result.tree, 0u);
    const std::vector<fake_call> frees = fake_calls_of(fake_service::FreePages);
    // Exactly one FreePages, with the address and page count of the allocation: a second free or a
    // partial one would show here.
    ASSERT_EQ(frees.size(), 1u);
    EXPECT_EQ(frees[0].arguments[0], result.tree);
    EXPECT_EQ(frees[0].arguments[1], 512u);
    EXPECT_EQ(fake_live_page_total(), 0u);
    EXPECT_TRUE(fake_live_pool_blocks().empty());
    // The failure comes while boot services still run, so the caller gets control back with the
    // firmware usable.
    EXPECT_EQ(fake_count_calls(fake_service::ExitBootServices), 0u);
    EXPECT_FALSE(fake_firmware().boot_services_exited);
  }
}

// An old tree that nearly fills the 2 MiB block: some step of the writes
// finds no room, which is the construct line and everything given back;
// with a little less, the tree is built.
TEST_F(BootTree, AFullBlockFailsSomeWriteCleanly) {
  std::map<std::string, int> outcomes;
  // Property values are padded to 4 bytes, so a step of 4 tries each possible tree size in the
  // range: 97 sizes, leaving from 512 down to 128 bytes of the block for the old tree's own
  // overhead and the new properties.
  for (int filler = 0x1FFE00; filler <= 0x1FFF80; filler += 4) {
    SCOPED_TRACE(filler);
    fake_firmware_reset();
    bytes old(0x200000);
    ASSERT_EQ(fdt_create_empty_tree(old.data(), static_cast<int>(old.size())), 0);
    const int root = fdt_path_offset(old.data(), "/");
    bytes value(static_cast<size_t>(filler), 0x33);
    ASSERT_EQ(fdt_setprop(old.data(), root, "filler", value.data(), filler), 0);
    // Packing drops the free space and the resize cuts the vector to match, so the room left in
    // the block depends on the filler alone.
    fdt_pack(old.data());
    old.resize(fdt_totalsize(old.data()));
    handover_args args;
    args.old_tree = old_tree_copy(old);
    // A command line and an initrd add several properties, which gives the shortage different
    // writes to strike.
    args.command_line = "console=ttyAMA0 root=/dev/vda2 rw";
    args.initrd_size = 0x1000;
    const handover_result result = run_handover(args);
    if (result.status == EFI_SUCCESS) {
      expect_kernel_tree(result);
      ++outcomes["built"];
      continue;
    }
    EXPECT_EQ(result.status, EFI_LOAD_ERROR);
    EXPECT_EQ(fake_console_text(),
              exiting_line + "EFI stub: ERROR: Unable to construct new device tree.\r\n");
    EXPECT_EQ(fake_live_page_total(), 0u);
    EXPECT_TRUE(fake_live_pool_blocks().empty());
    ++outcomes["no room"];
  }
  // Both outcomes must occur. If the tree's overhead changed so much that the range no longer
  // straddled the limit, the loop would still pass while testing one side only.
  EXPECT_GT(outcomes["built"], 0);
  EXPECT_GT(outcomes["no room"], 0);
}

TEST_F(BootTree, TheFirstMapReadFailing) {
  fake_fail_call(fake_service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  const handover_result result = run_handover({});
  // This early error is passed on unchanged, whereas failures after the first map read come back
  // as EFI_LOAD_ERROR.
  EXPECT_EQ(result.status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(result.tree, 0u);
  EXPECT_EQ(fake_console_text(), "EFI stub: ERROR: Unable to retrieve UEFI memory map.\r\n");
  EXPECT_EQ(fake_count_calls(fake_service::AllocatePages), 0u);
  EXPECT_TRUE(fake_live_pool_blocks().empty());
}

TEST_F(BootTree, TheTreeBlockCannotBeHad) {
  fake_fail_call(fake_service::AllocatePages, 1, EFI_OUT_OF_RESOURCES);
  const handover_result result = run_handover({});
  EXPECT_EQ(result.status, EFI_LOAD_ERROR);
  EXPECT_EQ(result.tree, 0u);
  EXPECT_EQ(fake_console_text(), std::string(exiting_line) +
                                     "EFI stub: ERROR: Unable to allocate memory for new device tree.\r\n");
  EXPECT_TRUE(fake_live_pool_blocks().empty());
  // One read only: the hand-over stops before asking for the final map, and the buffer of the
  // first is already freed.
  EXPECT_EQ(fake_count_calls(fake_service::GetMemoryMap), 1u);
}

TEST_F(BootTree, QuietHidesOnlyTheInformationLine) {
  // At this level the information line disappears while errors still print; the failing allocation
  // is chosen because it normally produces one of each.
  log_level = 4;
  fake_fail_call(fake_service::AllocatePages, 1, EFI_OUT_OF_RESOURCES);
  run_handover({});
  EXPECT_EQ(fake_console_text(), "EFI stub: ERROR: Unable to allocate memory for new device tree.\r\n");
}
