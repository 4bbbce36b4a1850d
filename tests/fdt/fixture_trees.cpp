// Fixture loading, dtc, and the damaged copies.
#include "tests/fdt/fixture_trees.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/fdt/fdt_compare.h"

#ifndef KELVO_FDT_FIXTURE_DIR
#error "KELVO_FDT_FIXTURE_DIR must name the directory of the compiled fixtures"
#endif
#ifndef KELVO_FDT_CORPUS_DIR
#error "KELVO_FDT_CORPUS_DIR must name the fuzz target's seed corpus"
#endif
#ifndef KELVO_DTC
#define KELVO_DTC "dtc"
#endif

namespace {

// A file that cannot be opened gives an empty vector, the same as an empty file, so callers check
// the size before they index into the result.
std::vector<uint8_t> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return {};
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string temp_path(const char *suffix) {
  char name[64];
  snprintf(name, sizeof name, "/tmp/kelvo-fdt-%d-XXXXXX", static_cast<int>(getpid()));
  const int fd = mkstemp(name);
  if (fd >= 0)
    close(fd);
  const std::string base = name;
  unlink(name);
  return base + suffix;
}

// The command goes through the shell, which splits it at spaces and applies the redirection. The
// result is the exit status, or -1 when the command did not exit normally, for instance when a
// signal ended it.
int run_quietly(const std::string &command) {
  const int status = system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct token_place {
  uint32_t at;   // offset in the blob
  uint32_t kind;
  uint32_t end;  // offset of the next token
};

// The tokens of a valid tree, walked without any library.
std::vector<token_place> tokens_of(const std::vector<uint8_t> &tree) {
  std::vector<token_place> tokens;
  const uint32_t start = read_be32(&tree[8]);
  // Only headers from version 17 on hold the structure block's size, at byte 36. For older ones
  // the walk is bounded by the end of the blob and relies on the end token to stop before that.
  const uint32_t size = read_be32(&tree[20]) >= 17 ? read_be32(&tree[36]) : static_cast<uint32_t>(tree.size()) - start;
  uint32_t at = start;
  while (at + 4 <= start + size) {
    const uint32_t kind = read_be32(&tree[at]);
    uint32_t end = at + 4;
    if (kind == 1) {
      // There is no bound but the terminating zero, which is why the tree must be valid.
      while (tree[end] != 0)
        ++end;
      ++end;
    } else if (kind == 3) {
      // The token is followed by a length word and a name offset, then the value. With 5 bytes of
      // value at 56, end is 60 + 8 + 5 = 73, and the rounding below makes it 76.
      end += 8 + read_be32(&tree[at + 4]);
    }
    end = (end + 3) & ~3u;
    tokens.push_back({at, kind, end});
    // The end token is recorded before the walk stops, so it gets damaged too. Going on would read
    // whatever follows, such as the strings, as tokens.
    if (kind == 9)
      break;
    at = end;
  }
  return tokens;
}

} // namespace

std::vector<std::string> fixture_names() {
  return {"empty", "nested", "nested_v16", "nested_padded", "many_props", "memreserve", "memreserve_v16",
          "unit_addresses", "long_names"};
}

std::vector<uint8_t> load_fixture(const std::string &name) {
  return read_file(std::string(KELVO_FDT_FIXTURE_DIR) + "/" + name + ".dtb");
}

std::vector<corpus_blob> load_corpus() {
  std::vector<corpus_blob> blobs;
  for (const auto &entry : std::filesystem::directory_iterator(KELVO_FDT_CORPUS_DIR))
    if (entry.is_regular_file())
      blobs.push_back({entry.path().filename().string(), read_file(entry.path().string())});
  // Directory iteration has no fixed order; sorting makes failures come in the same order on each
  // run.
  std::sort(blobs.begin(), blobs.end(),
            [](const corpus_blob &a, const corpus_blob &b) { return a.name < b.name; });
  return blobs;
}

// Lays out the header, one all-zero reservation entry at 40 that ends the list, the structure at
// 56 and the strings straight after it. For {3, 1, 0, 4, 9} with 2 bytes of strings and a total of
// 256, the structure takes 56 to 76, the strings 76 to 78, and the zeros up to 256 are room for
// edits. The words are not checked, so malformed structures can be built.
std::vector<uint8_t> tree_from_structure(const std::vector<uint32_t> &words, const std::string &strings,
                                         uint32_t total) {
  const uint32_t struct_at = 56;
  const uint32_t struct_size = static_cast<uint32_t>(words.size()) * 4;
  const uint32_t strings_at = struct_at + struct_size;
  // The buffer grows to hold the contents when total is too small for them, but the header still
  // declares total as given.
  std::vector<uint8_t> tree(std::max<size_t>(total, strings_at + strings.size()), 0);
  const uint32_t header[10] = {0xd00dfeed, total, struct_at, strings_at, 40, 17, 16, 0,
                               static_cast<uint32_t>(strings.size()), struct_size};
  for (uint32_t i = 0; i < 10; ++i)
    write_be32(&tree[i * 4], header[i]);
  for (size_t i = 0; i < words.size(); ++i)
    write_be32(&tree[struct_at + i * 4], words[i]);
  std::copy(strings.begin(), strings.end(), tree.begin() + strings_at);
  return tree;
}

std::vector<uint8_t> compile_dts(const std::string &source) {
  const std::string in = temp_path(".dts"), out = temp_path(".dtb");
  {
    // The inner block closes the stream, so the source is written out before dtc opens the file.
    std::ofstream file(in);
    file << source;
  }
  const int status = run_quietly(std::string(KELVO_DTC) + " -q -I dts -O dtb -o " + out + " " + in);
  std::vector<uint8_t> blob = status == 0 ? read_file(out) : std::vector<uint8_t>();
  unlink(in.c_str());
  unlink(out.c_str());
  return blob;
}

// Returns dtc's exit status, so 0 means that it read the tree and any other value that it did not.
int dtc_accepts(const uint8_t *tree, size_t size) {
  const std::string in = temp_path(".dtb");
  {
    std::ofstream file(in, std::ios::binary);
    file.write(reinterpret_cast<const char *>(tree), static_cast<std::streamsize>(size));
  }
  const int status = run_quietly(std::string(KELVO_DTC) + " -I dtb -O dts -o /dev/null " + in);
  unlink(in.c_str());
  return status;
}

// Each copy carries one kind of damage and a description for the failure report. The tree itself
// must be valid, since its own header words are used as indexes into it.
std::vector<damaged_tree> damaged_copies(const std::vector<uint8_t> &tree) {
  std::vector<damaged_tree> out;
  const uint32_t total = read_be32(&tree[4]);
  const uint32_t struct_at = read_be32(&tree[8]);
  const uint32_t strings_at = read_be32(&tree[12]);
  const uint32_t rsvmap_at = read_be32(&tree[16]);
  const uint32_t strings_size = read_be32(&tree[32]);
  const uint32_t struct_size = read_be32(&tree[20]) >= 17 ? read_be32(&tree[36]) : total - struct_at;

  auto with_word = [&](const char *what, uint32_t at, uint32_t value) {
    damaged_tree d{std::string(what) + " = " + std::to_string(value), tree};
    write_be32(&d.bytes[at], value);
    if (at == 4 && value > d.bytes.size() && value < 1u << 20)
      d.bytes.resize(value, 0); // a larger total size must still lie inside the buffer
    // A total size too large to pad out to is dropped, as the copy would claim bytes that its
    // buffer does not have.
    if (at == 4 && value > d.bytes.size())
      return;
    out.push_back(d);
  };

  for (uint32_t v : {0u, 4u, 39u, 40u, rsvmap_at, struct_at, struct_at + struct_size - 1, strings_at,
                     strings_at + strings_size - 1, total - 1, total + 16})
    with_word("totalsize", 4, v);
  for (uint32_t v : {0u, 39u, 40u, struct_at - 4, struct_at - 1, struct_at + 1, struct_at + 4, rsvmap_at, total,
                     total + 4})
    with_word("off_dt_struct", 8, v);
  for (uint32_t v : {0u, 40u, strings_at - 1, strings_at + 1, struct_at, struct_at + 8, total, total + 1,
                     0xffffffffu})
    with_word("off_dt_strings", 12, v);
  for (uint32_t v : {0u, 39u, 44u, 48u, struct_at, total - 8, total, 0xfffffff0u})
    with_word("off_mem_rsvmap", 16, v);
  for (uint32_t v : {0u, 1u, 2u, 3u, 15u, 16u, 17u, 18u, 0x7fffffffu})
    with_word("version", 20, v);
  for (uint32_t v : {0u, 15u, 16u, 17u, 18u, 0xffffffffu})
    with_word("last_comp_version", 24, v);
  // Cuts the block at each length, or at each seventh when it is over 64 bytes, so that names end
  // early at many places. For 100 bytes the lengths are 0, 7, up to 98, and the list below adds
  // 99.
  for (uint32_t v = 0; v <= strings_size + 1; v += strings_size > 64 ? 7 : 1)
    with_word("size_dt_strings", 32, v);
  for (uint32_t v : {strings_size - 1, total, 0xffffffffu})
    with_word("size_dt_strings", 32, v);
  if (read_be32(&tree[20]) >= 17) {
    // A long block is cut at about 50 places: 1000 bytes give 1000 / 48 = 20, already a multiple
    // of 4. Above 256 the quotient is at least 5, so the step is at least 4 and the loop ends.
    const uint32_t step = struct_size > 256 ? ((struct_size / 48) & ~3u) : 4;
    for (uint32_t v = 0; v <= struct_size; v += step)
      with_word("size_dt_struct", 36, v);
    for (uint32_t v : {struct_size - 1, struct_size - 2, struct_size - 3, struct_size - 4, struct_size + 4, total,
                       0xffffffffu})
      with_word("size_dt_struct", 36, v);
  }
  // A truncated file: the blob ends early, and says so.
  for (uint32_t cut : {struct_at + struct_size / 2, strings_at + strings_size / 2}) {
    damaged_tree d{"truncated to " + std::to_string(cut), std::vector<uint8_t>(tree.begin(), tree.begin() + cut)};
    write_be32(&d.bytes[4], cut);
    out.push_back(d);
  }

  const std::vector<token_place> tokens = tokens_of(tree);
  for (const token_place &t : tokens) {
    // 1, 2, 3, 4 and 9 are the format's tokens, so these turn one valid token into another; 0, 5
    // and 0xffffffff are no token at all.
    for (uint32_t kind : {0u, 1u, 2u, 3u, 4u, 5u, 9u, 0xffffffffu}) {
      if (kind == t.kind)
        continue;
      damaged_tree d{"token at " + std::to_string(t.at) + " = " + std::to_string(kind), tree};
      write_be32(&d.bytes[t.at], kind);
      out.push_back(d);
    }
    if (t.kind == 3) {
      const uint32_t len = read_be32(&tree[t.at + 4]);
      const uint32_t nameoff = read_be32(&tree[t.at + 8]);
      // A length one larger may stay within the padding (5 to 6 still ends at 8) or move the next
      // token (8 to 9 ends at 12). The largest values make sums with the offset overflow in 32
      // bits or turn negative.
      for (uint32_t v : {0u, len + 1, len + 4, len + 8, struct_size, 0x7ffffff0u, 0xffffffffu}) {
        damaged_tree d{"property length at " + std::to_string(t.at) + " = " + std::to_string(v), tree};
        write_be32(&d.bytes[t.at + 4], v);
        out.push_back(d);
      }
      for (uint32_t v : {nameoff + 1, strings_size - 1, strings_size, 0x80000000u, 0xffffffffu}) {
        damaged_tree d{"name offset at " + std::to_string(t.at) + " = " + std::to_string(v), tree};
        write_be32(&d.bytes[t.at + 8], v);
        out.push_back(d);
      }
    }
    if (t.kind == 1) {
      damaged_tree d{"unterminated name at " + std::to_string(t.at), tree};
      // The padding is overwritten as well, so the first zero is the top byte of the next token.
      // With the name "n@1" at 60, bytes 60 to 63 become 'A', the name ends at byte 64, and a
      // reader that rounds up resumes at 68, having swallowed the token at 64.
      for (uint32_t i = t.at + 4; i < t.end; ++i)
        d.bytes[i] = 'A';
      out.push_back(d);
    }
  }
  {
    damaged_tree d{"unterminated reservations", tree};
    // No all-zero entry is left to end the list before the structure block, so a reader must stop
    // at some other bound.
    for (uint32_t i = rsvmap_at; i < struct_at; ++i)
      d.bytes[i] = 0x11;
    out.push_back(d);
  }
  {
    damaged_tree d{"unterminated strings", tree};
    // The block's last byte is the last string's terminator. An empty block has none, and its copy
    // stays undamaged.
    if (strings_size > 0)
      d.bytes[strings_at + strings_size - 1] = 'Z';
    out.push_back(d);
  }
  return out;
}
