// The table of streams that the decoder tests (and the heap figure) run
// over: data of several kinds, packed by xz with many options.
#ifndef KELVO_TESTS_XZ_TEST_TABLE_H
#define KELVO_TESTS_XZ_TEST_TABLE_H

#include <ostream>
#include <string>
#include <vector>

#include "tests/xz/xz_test_support.h"

enum data_kind { data_arm, data_text, data_zeros, data_random, data_mixed };

struct table_row {
  std::string name; // a test name: letters, digits and underscores
  data_kind kind;
  size_t size;
  std::string args;  // for `xz -z`
  bool accepted;     // true when this decoder must inflate the stream
};

const std::vector<table_row> &decoder_table();
// Test parameters print as their names.
inline void PrintTo(const table_row &row, std::ostream *os) { *os << row.name; }
bytes row_data(const table_row &row);
// The row's data packed by xz (made once per run).
bytes row_stream(const table_row &row);

#endif
