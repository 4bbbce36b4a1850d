/*
 * Checks that the lookup in the firmware's configuration tables returns the pointer stored with
 * the first entry whose whole GUID matches, and null when there is none.
 */
#include "stub/config_table.h"
#include "tests/stub/stub_test.h"

namespace {

class ConfigTable : public StubTest {};

const EFI_GUID device_tree_guid =
    fake_guid(0xb1b621d5, 0xf19c, 0x41a5, {0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0});
const EFI_GUID properties_guid =
    fake_guid(0x880aaca3, 0x4adc, 0x4a04, {0x90, 0x79, 0xb7, 0x47, 0x34, 0x08, 0x25, 0xe5});

} // namespace

TEST_F(ConfigTable, NoTablesGiveNull) { EXPECT_EQ(lookup_config_table(device_tree_guid), nullptr); }

TEST_F(ConfigTable, TheFirstEqualGuidInArrayOrderWins) {
  // Only the addresses of these variables matter, so they need no values.
  int first, second, other;
  fake_add_config_table(properties_guid, &other);
  fake_add_config_table(device_tree_guid, &first);
  fake_add_config_table(device_tree_guid, &second);
  EXPECT_EQ(lookup_config_table(device_tree_guid), &first);
  EXPECT_EQ(lookup_config_table(properties_guid), &other);
  // The lookup reads the array directly and calls no firmware service.
  EXPECT_TRUE(fake_firmware().calls.empty());
}

TEST_F(ConfigTable, EveryByteOfTheGuidCounts) {
  int table;
  fake_add_config_table(device_tree_guid, &table);
  for (size_t byte = 0; byte < sizeof(EFI_GUID); ++byte) {
    EFI_GUID near = device_tree_guid;
    // Flipping one bit of one byte at a time catches a comparison that skips part of the GUID.
    reinterpret_cast<uint8_t *>(&near)[byte] ^= 0x01;
    EXPECT_EQ(lookup_config_table(near), nullptr) << byte;
  }
}

TEST_F(ConfigTable, ACountOfZeroIsNotSearched) {
  int table;
  fake_add_config_table(device_tree_guid, &table);
  // The entry stays in the array, so a search that ignored the count would still find it.
  fake_firmware().system_table->NumberOfTableEntries = 0;
  EXPECT_EQ(lookup_config_table(device_tree_guid), nullptr);
}
