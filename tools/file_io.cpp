/*
 * Moves whole files between disk and byte vectors, and converts 32-bit little-endian words.
 * Failures come back as false with a message built from errno. Output reaches its final name only
 * after it has been written and closed without error.
 */
#include "tools/file_io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

bool read_whole_file(const std::string &path, std::vector<uint8_t> &data, std::string &error) {
  FILE *file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    error = "cannot read '" + path + "': " + std::strerror(errno);
    return false;
  }
  data.clear();
  uint8_t chunk[65536];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
    data.insert(data.end(), chunk, chunk + got);
  // fread returns 0 both at the end of the file and on an error, so ferror has to tell them apart.
  const bool failed = std::ferror(file) != 0;
  // Saved because fclose may change errno.
  const int saved = errno;
  std::fclose(file);
  if (failed) {
    error = "cannot read '" + path + "': " + std::strerror(saved);
    return false;
  }
  return true;
}

bool write_whole_file(const std::string &path, const std::vector<uint8_t> &data,
                      std::string &error) {
  // The same directory keeps the rename within one file system, and the process id keeps
  // concurrent runs apart.
  const std::string temporary = path + ".tmp." + std::to_string(getpid());
  FILE *file = std::fopen(temporary.c_str(), "wb");
  if (file == nullptr) {
    error = "cannot write '" + path + "': " + std::strerror(errno);
    return false;
  }
  const bool written = data.empty() || std::fwrite(data.data(), 1, data.size(), file) == data.size();
  // fclose flushes buffered data, so a full disk may show up only here.
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed || std::rename(temporary.c_str(), path.c_str()) != 0) {
    error = "cannot write '" + path + "': " + std::strerror(errno);
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

// The casts keep a top byte of 0x80 or more from being shifted into the sign bit of an int.
uint32_t read_le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void append_le32(std::vector<uint8_t> &out, uint32_t value) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
