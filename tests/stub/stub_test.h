// The fixture of the stub's host tests: a fresh fake firmware for every
// test, and at its end no misuse of the firmware by the stub.
#ifndef KELVO_TESTS_STUB_STUB_TEST_H
#define KELVO_TESTS_STUB_STUB_TEST_H

#include "tests/stub/fake_firmware.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

class StubTest : public ::testing::Test {
protected:
  void SetUp() override { fake_firmware_reset(); }
  void TearDown() override {
    fake_check_guards();
    EXPECT_EQ(fake_firmware().faults, std::vector<std::string>{});
  }
};

// A UTF-16 string as the stub takes it.
inline std::vector<CHAR16> utf16_units(const std::u16string &text, bool terminated = true) {
  std::vector<CHAR16> units(text.begin(), text.end());
  if (terminated)
    units.push_back(0);
  return units;
}

#endif
