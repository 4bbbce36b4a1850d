// Whole-file reads and all-or-nothing writes for the host tools.
#ifndef KELVO_TOOLS_FILE_IO_H
#define KELVO_TOOLS_FILE_IO_H

#include <cstdint>
#include <string>
#include <vector>

// Reads the whole file; on failure returns false with a one-line reason.
bool read_whole_file(const std::string &path, std::vector<uint8_t> &data, std::string &error);
// Writes through a temporary file renamed into place, so a failed write
// leaves no partial output behind.
bool write_whole_file(const std::string &path, const std::vector<uint8_t> &data,
                      std::string &error);

uint32_t read_le32(const uint8_t *p);
void append_le32(std::vector<uint8_t> &out, uint32_t value);

#endif
