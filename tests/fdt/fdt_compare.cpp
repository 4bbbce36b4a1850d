// The differential probes. Each call is made through both call tables with
// the same arguments on byte-identical blobs, and the results are compared:
// return values, and for property values the offset of the value in the
// blob and its length (so the bytes are the same bytes).
#include "tests/fdt/fdt_compare.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <functional>

#include "tests/fdt/declared_size.h"
#include "tests/fdt/fdt_api.h"

namespace {

// Both libraries return these error numbers negated, so an expected refusal is written as
// -err_badoffset and so on.
constexpr int err_notfound = 1;
constexpr int err_badoffset = 4;
constexpr int err_badmagic = 9;
constexpr int err_badversion = 10;
constexpr uint32_t tree_magic = 0xd00dfeed;
// The bitwise complement of tree_magic, libfdt's mark for a tree still being built by its
// sequential-write calls.
constexpr uint32_t sequential_write_magic = 0x2ff20112;

const fdt_api &mine = kelvo_api;
const fdt_api &ref = libfdt_api;

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Text past 511 characters is cut off, so long strings such as the tree listings in compare_states
// are appended to the result instead of being passed through here.
std::string format(const char *fmt, ...) {
  char text[512];
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  return text;
}

// Appends to the caller's list, which must outlive it, and stops adding at 50 lines so that one
// divergence repeated at many offsets cannot flood the report. Recording a mismatch does not end a
// probe; callers that must stop look at the list or at a result themselves.
struct recorder {
  mismatches *out;
  void expect_equal(long mine_value, long ref_value, const std::string &what) {
    if (mine_value != ref_value && out->size() < 50)
      out->push_back(what + format(": kelvo %ld, libfdt %ld", mine_value, ref_value));
  }
  void note(const std::string &what) {
    if (out->size() < 50)
      out->push_back(what);
  }
};

// Version 17 added the structure block's size at offset 36; for older trees the block is taken to
// run to the end of the blob. With a total of 0x200 and an offset of 0x48 that gives 0x1b8. An
// offset past the total gives 0 where the subtraction would wrap. The size a version 17 header
// declares is returned unchecked.
uint32_t struct_limit(const uint8_t *tree) {
  const uint32_t total = read_be32(tree + 4);
  const uint32_t offset = read_be32(tree + 8);
  if (read_be32(tree + 20) >= 17)
    return read_be32(tree + 36);
  return offset <= total ? total - offset : 0;
}

void compare_getprop(recorder &r, const uint8_t *tree, int node, const char *name) {
  // Both lengths start at the same odd value, so a library that leaves the length unwritten where
  // the other sets it shows up as a difference.
  int mine_len = 12345, ref_len = 12345;
  const void *mine_value = mine.getprop(tree, node, name, &mine_len);
  const void *ref_value = ref.getprop(tree, node, name, &ref_len);
  const std::string what = format("getprop(%d, \"%s\")", node, name);
  r.expect_equal(mine_len, ref_len, what + " length");
  if ((mine_value == nullptr) != (ref_value == nullptr)) {
    r.note(what + ": only one found it");
  } else if (mine_value != nullptr) {
    // Both libraries read the same blob here, so equal offsets from its start mean the very same
    // value.
    r.expect_equal(static_cast<const uint8_t *>(mine_value) - tree,
                   static_cast<const uint8_t *>(ref_value) - tree, what + " value offset");
  }
  // The length pointer may be null.
  const void *again = mine.getprop(tree, node, name, nullptr);
  if (again != mine_value)
    r.note(what + ": differs without a length pointer");
}

void compare_next_node(recorder &r, const uint8_t *tree, int offset) {
  r.expect_equal(mine.next_node(tree, offset, nullptr), ref.next_node(tree, offset, nullptr),
                 format("next_node(%d)", offset));
  // Starting at 3 lets a step climb out of a few nodes before the depth falls below zero, where
  // libfdt ends its search early.
  int mine_depth = 3, ref_depth = 3;
  const int mine_next = mine.next_node(tree, offset, &mine_depth);
  const int ref_next = ref.next_node(tree, offset, &ref_depth);
  r.expect_equal(mine_next, ref_next, format("next_node(%d, depth)", offset));
  r.expect_equal(mine_depth, ref_depth, format("next_node(%d, depth) depth", offset));
}

// Both walks over the whole tree, with and without depth.
void compare_walks(recorder &r, const uint8_t *tree) {
  // Offset -1 starts a walk at the first node. The step limit ends a walk that would otherwise
  // circle, and the first disagreement ends it too, since the two would go on from different
  // places.
  int mine_node = -1, ref_node = -1;
  for (int step = 0; step < 100000; ++step) {
    mine_node = mine.next_node(tree, mine_node, nullptr);
    ref_node = ref.next_node(tree, ref_node, nullptr);
    r.expect_equal(mine_node, ref_node, format("walk step %d", step));
    if (mine_node < 0 || ref_node < 0 || mine_node != ref_node)
      break;
  }
  int mine_depth = 0, ref_depth = 0;
  mine_node = ref_node = -1;
  for (int step = 0; step < 100000; ++step) {
    mine_node = mine.next_node(tree, mine_node, &mine_depth);
    ref_node = ref.next_node(tree, ref_node, &ref_depth);
    r.expect_equal(mine_node, ref_node, format("depth walk step %d", step));
    r.expect_equal(mine_depth, ref_depth, format("depth walk step %d depth", step));
    // A negative ref_node needs no test of its own: while mine_node is not negative, the two
    // differ and the walk ends.
    if (mine_node < 0 || mine_node != ref_node || mine_depth != ref_depth)
      break;
  }
}

// A refused header must make every call of the image's routines fail with
// the header's error.
void expect_refused_everywhere(recorder &r, const uint8_t *tree, int err) {
  // err is the negative value check_header returned, so it is compared as it stands.
  r.expect_equal(mine.path_offset(tree, "/"), err, "path_offset on a refused header");
  r.expect_equal(mine.subnode_offset(tree, 0, "chosen"), err, "subnode_offset on a refused header");
  r.expect_equal(mine.next_node(tree, -1, nullptr), err, "next_node on a refused header");
  r.expect_equal(mine.num_mem_rsv(tree), err, "num_mem_rsv on a refused header");
  // getprop returns a pointer, so its error can only come back through the length: the result must
  // be null and len must hold err.
  int len = 0;
  if (mine.getprop(tree, 0, "reg", &len) != nullptr)
    r.note("getprop found a value behind a refused header");
  r.expect_equal(len, err, "getprop length on a refused header");
}

// A property length so large that the token's end passes 2^32: the
// reference's offset arithmetic wraps round and it reads such a property as
// a short one (or returns its length as a negative "error"); the image's
// routines call it damage. Found at any word of the structure block, since
// the probes start walks anywhere.
bool has_wrapping_length(const uint8_t *tree) {
  const uint32_t total = read_be32(tree + 4);
  const uint32_t start = read_be32(tree + 8);
  const uint32_t limit = struct_limit(tree);
  // Written as a subtraction so that a huge start or limit cannot wrap; past this test, the reads
  // below stay inside the declared total.
  if (start > total || limit > total - start)
    return false;
  // Token 3 is a property: its length is at +4 and its value at +12. At 0x10 a length of
  // 0xfffffff0 ends at 0x10000000c and counts as wrapping, while 0xffffffe3 ends at 0xffffffff and
  // does not. The sum is taken in 64 bits to see this, and limit >= 8 keeps limit - 8 from
  // wrapping.
  for (uint32_t at = 0; limit >= 8 && at <= limit - 8; at += 4)
    if (read_be32(tree + start + at) == 3 && uint64_t{at} + 12 + read_be32(tree + start + at + 4) >= 1ull << 32)
      return true;
  return false;
}

// The image's routines on a blob the reference misreads: each call must
// come back, and the walk must end.
void exercise_alone(const uint8_t *tree, const tree_names &names) {
  // Results are dropped on purpose: the test is that the calls return. The step limit bounds the
  // walk if it never reports an end.
  int depth = 0;
  for (int node = mine.next_node(tree, -1, &depth), steps = 0; node >= 0 && steps < 1 << 20; ++steps)
    node = mine.next_node(tree, node, &depth);
  for (const std::string &path : names.paths)
    mine.path_offset(tree, path.c_str());
  for (int node : names.node_offsets)
    for (const std::string &name : names.property_names)
      mine.getprop(tree, node, name.c_str(), nullptr);
}

// A path through an alias whose value is no NUL-terminated absolute path:
// the reference reads the bytes after a short value as the path, or follows
// a relative value as another alias; the image's routines refuse it.
bool through_unsound_alias(const uint8_t *tree, const char *path) {
  if (path[0] == '/')
    return false;
  // The alias is the part before the first slash: "serial0/x" looks up "serial0", and a path
  // without a slash is an alias as a whole.
  const char *slash = strchr(path, '/');
  const std::string name = slash != nullptr ? std::string(path, static_cast<size_t>(slash - path)) : path;
  const int aliases = ref.subnode_offset(tree, 0, "aliases");
  int len = 0;
  const char *value = aliases >= 0 ? static_cast<const char *>(ref.getprop(tree, aliases, name.c_str(), &len)) : nullptr;
  // With no such alias neither fault can arise, so the two libraries can be compared on the path.
  if (value == nullptr)
    return false;
  // The empty value is tested first because value[0] would lie outside it. "/soc" stored in 4
  // bytes has no NUL and is unsound; the same text in 5 bytes, NUL included, is sound.
  return len == 0 || value[0] != '/' || memchr(value, 0, static_cast<size_t>(len)) == nullptr;
}

// Where the reference cannot serve as a measure, the image's routine is still called, to see that
// it comes back, but its answer is not compared.
void compare_path(recorder &r, const uint8_t *tree, const char *path) {
  if (through_unsound_alias(tree, path)) {
    mine.path_offset(tree, path);
    return;
  }
  r.expect_equal(mine.path_offset(tree, path), ref.path_offset(tree, path), format("path_offset(\"%s\")", path));
}

// Tried on each tree that reaches the path probes, whether or not it has such nodes: where one is
// missing, both libraries must give the same error. They cover empty, doubled and trailing
// slashes, names with and without a unit address, and aliases, which are the paths without a
// leading slash.
const char *const extra_paths[] = {
    "", "/", "//", "///", "/nonexistent", "nonexistent", "nonexistent/x", "serial0", "deep", "deep/",
    "root", "root/soc", "relative", "/soc/", "/soc//bus", "/soc/bus", "/soc/bus@", "/soc/bus@10000000/serial",
    "/memory", "/memory@", "/memory@40000000", "/memory@60000000", "/cpus/cpu", "/cpus/cpu@1", "/timer",
    "/chosen", "/chosen/", "/aliases", "/holder", "/a-node-name-of-thirty-one-chars/another-node-with-a-long-name",
};

// Used both as property names and as child names.
const char *const extra_names[] = {"", "no-such-name", "reg", "device_type", "#address-cells", "@", "x@"};

} // namespace

// The size test keeps memcpy from getting the null pointer that data() of an empty vector may
// return.
tree_buffer buffer_from_bytes(const std::vector<uint8_t> &bytes) {
  tree_buffer buffer(bytes.size());
  if (!bytes.empty())
    memcpy(buffer.data(), bytes.data(), bytes.size());
  return buffer;
}

// Works byte by byte, so p needs no alignment and the host's byte order does not matter: d0 0d fe
// ed reads as 0xd00dfeed. The widening to uint32_t comes before the shift, because a top byte of
// 0x80 or more would overflow a signed int.
uint32_t read_be32(const void *p) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// The inverse of read_be32: 0x200 is stored as 00 00 02 00.
void write_be32(void *p, uint32_t value) {
  uint8_t *b = static_cast<uint8_t *>(p);
  b[0] = static_cast<uint8_t>(value >> 24);
  b[1] = static_cast<uint8_t>(value >> 16);
  b[2] = static_cast<uint8_t>(value >> 8);
  b[3] = static_cast<uint8_t>(value);
}

// Checks the header first, and returns early for the kinds of blob on which the two libraries are
// known to differ, holding only the image's routines to a fixed answer there. Then come the walks,
// each offset as a node, and last the given names and paths. The blob must hold at least the 40
// header bytes, and names should have been taken from this same blob.
mismatches compare_reads(const void *blob, const tree_names &names, bool every_offset) {
  mismatches out;
  recorder r{&out};
  const uint8_t *tree = static_cast<const uint8_t *>(blob);
  const int mine_check = mine.check_header(tree);
  const int ref_check = ref.check_header(tree);
  const uint32_t magic = read_be32(tree);
  // ref_check is left out of this case and the next: the image's routines must refuse such blobs
  // whatever the reference says.
  if (magic == sequential_write_magic) {
    r.expect_equal(mine_check, -err_badmagic, "check_header of a sequential-write blob");
    return out;
  }
  if (magic == tree_magic && read_be32(tree + 20) < 16) {
    r.expect_equal(mine_check, -err_badversion, "check_header of a version before 16");
    return out;
  }
  r.expect_equal(mine_check, ref_check, "check_header");
  if (mine_check != 0 || ref_check != 0) {
    expect_refused_everywhere(r, tree, mine_check);
    return out;
  }

  // This must come before the first walk or lookup through the reference, which would misread the
  // property.
  if (has_wrapping_length(tree)) {
    exercise_alone(tree, names);
    return out;
  }
  r.expect_equal(mine.num_mem_rsv(tree), ref.num_mem_rsv(tree), "num_mem_rsv");
  compare_walks(r, tree);

  // Every offset in and just around the structure block, as a node offset.
  const uint32_t limit = struct_limit(tree);
  // Tokens start at multiples of 4, so a step of 4 from -8 meets each possible token start; a step
  // of 1 adds the misaligned offsets, which must be refused alike. For a block of 0x100 bytes that
  // is 69 offsets against 273.
  const int step = every_offset ? 1 : 4;
  const char *first_name = names.property_names.empty() ? "reg" : names.property_names[0].c_str();
  const char *first_node = names.node_names.empty() ? "chosen" : names.node_names[0].c_str();
  for (int offset = -8; offset <= static_cast<int>(limit) + 8 && offset < 1 << 20; offset += step) {
    compare_next_node(r, tree, offset);
    compare_getprop(r, tree, offset, first_name);
    r.expect_equal(mine.subnode_offset(tree, offset, first_node), ref.subnode_offset(tree, offset, first_node),
                   format("subnode_offset(%d, \"%s\")", offset, first_node));
  }

  std::vector<int> nodes = names.node_offsets;
  // The root is added in case the list lacks it; if it is already there it is merely probed twice.
  nodes.push_back(0);
  for (int node : nodes) {
    for (const std::string &name : names.property_names)
      compare_getprop(r, tree, node, name.c_str());
    for (const char *name : extra_names)
      compare_getprop(r, tree, node, name);
    for (const std::string &name : names.node_names)
      r.expect_equal(mine.subnode_offset(tree, node, name.c_str()), ref.subnode_offset(tree, node, name.c_str()),
                     format("subnode_offset(%d, \"%s\")", node, name.c_str()));
    for (const char *name : extra_names)
      r.expect_equal(mine.subnode_offset(tree, node, name), ref.subnode_offset(tree, node, name),
                     format("subnode_offset(%d, \"%s\")", node, name));
  }
  for (const std::string &path : names.paths)
    compare_path(r, tree, path.c_str());
  for (const char *path : extra_paths)
    compare_path(r, tree, path);
  return out;
}

namespace {

// One edit made through both libraries, each on its own copy.
using edit = std::function<int(const fdt_api &, uint8_t *)>;

// Holds one buffer of room bytes per library and takes both through the same edits. Each edit
// starts from the tree the last one left, so the order of apply calls matters, and a caller should
// stop once the trees no longer correspond. keep_valid starts false; the caller sets it once it
// knows that the input is sound.
struct edit_session {
  recorder r;
  tree_buffer mine_tree, ref_tree;
  uint32_t room;
  bool keep_valid; // the input passed the full check: so must every result
  // Version 16 blobs are read with names anywhere up to the total size but
  // opened with the strings block's size from the header: a too small size
  // passes the check and loses names on opening, in both libraries.
  bool from_version_16 = false;

  edit_session(mismatches *out, uint32_t buffer_room)
      : r{out}, mine_tree(buffer_room), ref_tree(buffer_room), room(buffer_room), keep_valid(false) {}

  // Compares the ten header words, then the contents as the reference renders them for both
  // copies, so a difference in text comes from the trees and not from two ways of printing. Raw
  // bytes outside the header are not compared.
  void compare_states(const std::string &what) {
    for (uint32_t word = 0; word < 40; word += 4)
      r.expect_equal(read_be32(mine_tree.data() + word), read_be32(ref_tree.data() + word),
                     what + format(": header word at %u", word));
    const std::string mine_text = reference_describe(mine_tree.data());
    const std::string ref_text = reference_describe(ref_tree.data());
    if (mine_text != ref_text)
      r.note(what + ": contents differ\n--- kelvo\n" + mine_text + "--- libfdt\n" + ref_text);
    if (keep_valid) {
      const int full = reference_check_full(mine_tree.data(), room);
      const int ref_full = reference_check_full(ref_tree.data(), room);
      // For version 17 and later a failed full check is reported even when the reference's result
      // fails as well. For version 16 it is reported only when the reference's result passes.
      if (full != 0 && (!from_version_16 || ref_full == 0))
        r.note(what + format(": the result fails the full check (%d; the reference's result: %d)", full, ref_full));
    }
  }

  // Applies the edit to both copies; false when the results differ. An
  // edit that names a fixed node offset passes it as named_node.
  bool apply(const std::string &what, const edit &step, int named_node = -1) {
    // The whole buffers are saved, free space included, so a refused edit that scribbles past the
    // end of the tree is caught too.
    const std::vector<uint64_t> before = mine_tree.words;
    const std::vector<uint64_t> ref_before = ref_tree.words;
    const int mine_result = step(mine, mine_tree.data());
    const int ref_result = step(ref, ref_tree.data());
    // A node offset inside another token: the reference edits the bytes
    // there as a node, cutting the token round them apart (or fails on what
    // it finds after them); the image's routines must refuse the offset and
    // leave the tree alone. Both go on from the tree as it was.
    if (named_node >= 0 && reference_offset_inside_token(ref_before.data(), named_node)) {
      r.expect_equal(mine_result, -err_badoffset, what + " inside a token");
      if (mine_tree.words != before)
        r.note(what + ": a refused edit changed the tree");
      // Only the reference's copy needs putting back: the image's copy was just required to be
      // unchanged.
      ref_tree.words = ref_before;
      return mine_result == -err_badoffset;
    }
    // A result that is not negative may be a node offset, so for add_subnode this also checks that
    // both put the new node at the same place.
    r.expect_equal(mine_result, ref_result, what);
    if (mine_result != ref_result)
      return false;
    if (mine_result < 0) {
      if (mine_tree.words != before)
        r.note(what + ": a failed edit changed the tree");
    } else {
      compare_states(what);
    }
    return true;
  }
};

// Any negative lookup result leads to the add, not just "not found"; the edit's result is then the
// add's own error or the new node's offset.
int find_or_add_chosen(const fdt_api &api, uint8_t *tree) {
  const int node = api.subnode_offset(tree, 0, "chosen");
  return node >= 0 ? node : api.add_subnode(tree, 0, "chosen");
}

} // namespace

// Runs one long chain of edits, each on the tree the previous ones left: the shrink and grow steps
// need the property set before them, and the in-place steps need the bootargs set under /chosen.
// extra is the room beyond the blob's total size; when it runs out, both libraries must refuse
// with the same error. Trees that either library refuses, or that hold a wrapping length, are
// passed over.
mismatches compare_edits(const void *blob, uint32_t extra) {
  mismatches out;
  const uint8_t *tree = static_cast<const uint8_t *>(blob);
  if (mine.check_header(tree) != 0 || ref.check_header(tree) != 0 || has_wrapping_length(tree))
    return out;
  const uint32_t total = read_be32(tree + 4);
  edit_session s(&out, total + extra);
  if (ref.num_mem_rsv(tree) < 0) {
    // No terminating reservation entry: the reference's open_into takes the
    // error for a count and copies a negative length. The image's routines
    // must refuse the tree.
    const int mine_result = mine.open_into(tree, s.mine_tree.data(), static_cast<int>(s.room));
    s.r.expect_equal(mine_result, mine.num_mem_rsv(tree), "open_into without a terminating reservation");
    return out;
  }
  s.keep_valid = reference_check_full(tree, total) == 0;
  s.from_version_16 = read_be32(tree + 20) < 17;

  // Too small a buffer, then the real one; also opened in place, larger.
  for (int small : {0, 39, static_cast<int>(total) - 1}) {
    // 39 is one byte short of the header. The last size may still be enough if the blob has slack,
    // so only agreement is asked for. The buffers are really larger than the size passed.
    tree_buffer mine_small(total + extra), ref_small(total + extra);
    s.r.expect_equal(mine.open_into(tree, mine_small.data(), small), ref.open_into(tree, ref_small.data(), small),
                     format("open_into size %d", small));
  }
  // Only half of extra is given now, so that the in-place opening below has something to grow
  // into: a total of 1000 with 256 extra opens at 1128, then at 1256, which is all of room.
  const int opened = mine.open_into(tree, s.mine_tree.data(), static_cast<int>(total + extra / 2));
  s.r.expect_equal(opened, ref.open_into(tree, s.ref_tree.data(), static_cast<int>(total + extra / 2)), "open_into");
  // The edits below mean something only when both copies start from the same opened tree.
  if (!out.empty() || opened < 0)
    return out;
  s.compare_states("open_into");
  s.apply("open_into in place", [&](const fdt_api &api, uint8_t *buf) {
    return api.open_into(buf, buf, static_cast<int>(total + extra));
  });

  static const char long_text[] =
      "a value long enough to need room: 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const uint8_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The length 9 is the eight letters and the NUL.
  s.apply("setprop model", [&](const fdt_api &api, uint8_t *buf) {
    return api.setprop(buf, 0, "model", "replaced", 9);
  });
  s.apply("setprop new", [&](const fdt_api &api, uint8_t *buf) {
    return api.setprop(buf, 0, "kelvo,new", eight, 8);
  });
  // Values are padded to 4 bytes: going from 8 bytes to 3 frees 4, not 5. The next steps grow the
  // same property to a long text and then empty it.
  s.apply("setprop shrink", [&](const fdt_api &api, uint8_t *buf) {
    return api.setprop(buf, 0, "kelvo,new", eight, 3);
  });
  s.apply("setprop grow", [&](const fdt_api &api, uint8_t *buf) {
    return api.setprop(buf, 0, "kelvo,new", long_text, sizeof long_text);
  });
  s.apply("setprop empty", [&](const fdt_api &api, uint8_t *buf) {
    return api.setprop(buf, 0, "kelvo,new", nullptr, 0);
  });
  // Where the strings block holds "#size-cells", this name is already there as its tail. Whether a
  // library reuses it or appends a new string shows in the strings block's size, which
  // compare_states compares.
  s.apply("setprop name that is a tail", [&](const fdt_api &api, uint8_t *buf) {
    return api.setprop(buf, 0, "size-cells", eight, 4);
  });
  // Offset 4 holds the root's name in a well-made tree; in others it may lie
  // inside a token and still read as a node's start.
  constexpr int stray_node = 4;
  // stray_node is passed a second time as named_node, so that apply can tell when the offset falls
  // inside another token and the reference's result is no measure.
  s.apply(
      "setprop bad node",
      [&](const fdt_api &api, uint8_t *buf) { return api.setprop(buf, stray_node, "kelvo,x", eight, 4); },
      stray_node);
  s.apply("add chosen", find_or_add_chosen);
  s.apply("add chosen again", [&](const fdt_api &api, uint8_t *buf) { return api.add_subnode(buf, 0, "chosen"); });
  // Under a parent that is not there: the reference calls offset -1 an
  // internal error, the image's routines a bad offset (tested on its own).
  auto add_under_chosen = [](const fdt_api &api, uint8_t *buf, const char *name) {
    const int parent = api.path_offset(buf, "/chosen");
    return parent == -err_notfound ? parent : api.add_subnode(buf, parent, name);
  };
  s.apply("add child@1", [&](const fdt_api &api, uint8_t *buf) { return add_under_chosen(api, buf, "child@1"); });
  // libfdt lets a name without a unit address match a node that has one, so once child@1 exists
  // "child" counts as present and the add is refused. child@2 is a name of its own.
  s.apply("add child without unit", [&](const fdt_api &api, uint8_t *buf) {
    return add_under_chosen(api, buf, "child");
  });
  s.apply("add child@2", [&](const fdt_api &api, uint8_t *buf) { return add_under_chosen(api, buf, "child@2"); });
  s.apply(
      "add under a bad offset", [&](const fdt_api &api, uint8_t *buf) { return api.add_subnode(buf, stray_node, "x"); },
      stray_node);
  // The lookup's result is passed on unchecked: if /chosen is missing, both libraries get a
  // negative offset and must refuse it alike.
  s.apply("setprop bootargs", [&](const fdt_api &api, uint8_t *buf) {
    return api.setprop(buf, api.path_offset(buf, "/chosen"), "bootargs", long_text, sizeof long_text);
  });
  s.apply("setprop_inplace same length", [&](const fdt_api &api, uint8_t *buf) {
    char other[sizeof long_text];
    memset(other, 'z', sizeof other);
    return api.setprop_inplace(buf, api.path_offset(buf, "/chosen"), "bootargs", other, sizeof other);
  });
  // An in-place write cannot change a property's length, so 4 bytes over the longer text must be
  // refused and leave the tree as it was.
  s.apply("setprop_inplace other length", [&](const fdt_api &api, uint8_t *buf) {
    return api.setprop_inplace(buf, api.path_offset(buf, "/chosen"), "bootargs", long_text, 4);
  });
  s.apply("setprop_inplace missing", [&](const fdt_api &api, uint8_t *buf) {
    return api.setprop_inplace(buf, 0, "kelvo,missing", long_text, 4);
  });

  // Every node gets a property and a child.
  std::vector<int> nodes;
  // Only the number of nodes collected is used below, at most 24; the offsets themselves go stale
  // with the first insertion.
  for (int node = mine.next_node(s.mine_tree.data(), -1, nullptr); node >= 0 && nodes.size() < 24;
       node = mine.next_node(s.mine_tree.data(), node, nullptr))
    nodes.push_back(node);
  for (size_t i = 0; i < nodes.size(); ++i) {
    // Offsets move with every insertion: find the i-th node afresh.
    auto nth = [i](const fdt_api &api, const uint8_t *buf) {
      // The index counts nodes in the tree as it stands at this step, including probe children
      // added in earlier rounds. Each library searches its own copy.
      int node = api.next_node(buf, -1, nullptr);
      for (size_t k = 0; k < i && node >= 0; ++k)
        node = api.next_node(buf, node, nullptr);
      return node;
    };
    s.apply(format("setprop on node %zu", i), [&](const fdt_api &api, uint8_t *buf) {
      // i % 9 gives lengths 0 to 8, so the value never reads past eight and each amount of padding
      // occurs: node 9 gets 0 bytes, node 13 gets 4.
      return api.setprop(buf, nth(api, buf), "kelvo,probe", eight, static_cast<int>(i % 9));
    });
    s.apply(format("add_subnode on node %zu", i), [&](const fdt_api &api, uint8_t *buf) {
      return api.add_subnode(buf, nth(api, buf), "probe-child@0");
    });
  }

  // Entries count from 0, so this index is one past the last and must be refused.
  const int reservations = mine.num_mem_rsv(s.mine_tree.data());
  s.apply("del_mem_rsv past the end", [&](const fdt_api &api, uint8_t *buf) {
    return api.del_mem_rsv(buf, reservations);
  });
  // Deleting from the last entry down keeps the remaining indices valid: with three entries the
  // order is 2, 1, 0.
  for (int i = reservations - 1; i >= 0; --i)
    s.apply(format("del_mem_rsv %d", i), [&](const fdt_api &api, uint8_t *buf) { return api.del_mem_rsv(buf, i); });
  s.apply("pack", [&](const fdt_api &api, uint8_t *buf) { return api.pack(buf); });
  // Packing gives up the free space, so this new property and the node after it find no room and
  // must be refused without a change. The in-place write needs no room, and opening into the full
  // buffer again brings the space back for the repeated setprop.
  s.apply("setprop after pack", [&](const fdt_api &api, uint8_t *buf) {
    return api.setprop(buf, 0, "kelvo,after-pack", long_text, sizeof long_text);
  });
  s.apply("add_subnode after pack", [&](const fdt_api &api, uint8_t *buf) {
    return api.add_subnode(buf, 0, "after-pack");
  });
  s.apply("setprop_inplace after pack", [&](const fdt_api &api, uint8_t *buf) {
    return api.setprop_inplace(buf, api.path_offset(buf, "/chosen"), "bootargs", long_text, sizeof long_text);
  });
  s.apply("open_into after pack", [&](const fdt_api &api, uint8_t *buf) {
    return api.open_into(buf, buf, static_cast<int>(s.room));
  });
  s.apply("setprop after reopening", [&](const fdt_api &api, uint8_t *buf) {
    return api.setprop(buf, 0, "kelvo,after-pack", long_text, sizeof long_text);
  });
  return out;
}

// The entry for one input of at least 40 bytes. A header that declares more than the input holds
// is first tried at its declared size with the image's routines alone, then cut to the real size
// in the caller's own buffer: a declared 0x1000 over 600 bytes becomes 600. Without the cut the
// probes below would read past the input.
mismatches compare_blob(uint8_t *tree, size_t size) {
  mismatches found;
  if (read_be32(tree + 4) > size) {
    found = check_declared_size(tree, size);
    if (!found.empty())
      return found;
    write_be32(tree + 4, static_cast<uint32_t>(size));
  }
  const tree_names names = reference_names(tree, 32);
  // Probing each byte offset costs several calls through both libraries, so larger blobs are
  // probed at each fourth byte.
  found = compare_reads(tree, names, size <= 1024);
  // The edits rely on the lookups, so they run only once the reads agree.
  if (found.empty())
    found = compare_edits(tree, 256);
  return found;
}

// Builds a boot tree in both libraries: opens old_tree, or creates an empty tree when it is null,
// deletes the reservations, fills /chosen with placeholders, packs, and then overwrites the
// placeholders in place. buffer_size must leave room for the additions.
mismatches compare_handover_edits(const void *old_tree, uint32_t buffer_size) {
  mismatches out;
  edit_session s(&out, buffer_size);
  // Each successful step must leave a tree that passes the full check, so old_tree has to be sound
  // to begin with.
  s.keep_valid = true;
  const uint8_t ff[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  const uint8_t system_table[8] = {0, 0, 0, 0, 0x5f, 0xa0, 0x10, 0x18};
  // Device-tree values are big-endian: these two read 0x48000000 and 0x48800000, a span of 8 MiB.
  const uint8_t initrd_start[8] = {0, 0, 0, 0, 0x48, 0, 0, 0};
  const uint8_t initrd_end[8] = {0, 0, 0, 0, 0x48, 0x80, 0, 0};
  static const char command_line[] = "console=ttyAMA0 root=/dev/vda2 rw";
  const uint8_t map_start[8] = {0, 0, 0, 0, 0x5e, 0x12, 0x30, 0x00};
  // 0x0c30 is 3120 bytes, which at the descriptor size of 0x28, or 40, makes 78 whole descriptors.
  const uint8_t map_size[4] = {0, 0, 0x0c, 0x30};
  const uint8_t desc_size[4] = {0, 0, 0, 0x28};
  const uint8_t desc_version[4] = {0, 0, 0, 1};

  if (old_tree != nullptr) {
    // When the two results differ there is no common tree to edit, so the run ends here.
    if (!s.apply("open_into", [&](const fdt_api &api, uint8_t *buf) {
          return api.open_into(old_tree, buf, static_cast<int>(buffer_size));
        }))
      return out;
  } else {
    // Two 32-bit cells each for addresses and sizes.
    const uint8_t two[4] = {0, 0, 0, 2};
    s.apply("create_empty_tree", [&](const fdt_api &api, uint8_t *buf) {
      return api.create_empty_tree(buf, static_cast<int>(buffer_size));
    });
    s.apply("#address-cells", [&](const fdt_api &api, uint8_t *buf) {
      return api.setprop(buf, api.path_offset(buf, "/"), "#address-cells", two, 4);
    });
    s.apply("#size-cells", [&](const fdt_api &api, uint8_t *buf) {
      return api.setprop(buf, api.path_offset(buf, "/"), "#size-cells", two, 4);
    });
  }
  const int reservations = mine.num_mem_rsv(s.mine_tree.data());
  s.r.expect_equal(reservations, ref.num_mem_rsv(s.ref_tree.data()), "num_mem_rsv");
  for (int i = reservations - 1; i >= 0; --i)
    s.apply(format("del_mem_rsv %d", i), [&](const fdt_api &api, uint8_t *buf) { return api.del_mem_rsv(buf, i); });
  s.apply("find or add chosen", find_or_add_chosen);
  // Looks /chosen up again for each write, in the copy being edited, so no offset is carried from
  // one edit or library to the other.
  auto write = [&](const char *name, const void *value, int len) {
    s.apply(name, [&](const fdt_api &api, uint8_t *buf) {
      return api.setprop(buf, api.subnode_offset(buf, 0, "chosen"), name, value, len);
    });
  };
  write("bootargs", command_line, sizeof command_line);
  write("kelvo,initrd-start", initrd_start, 8);
  write("kelvo,initrd-end", initrd_end, 8);
  write("kelvo,uefi-system-table", system_table, 8);
  // The 0xff placeholders take the full width of the final values: packing leaves no room to add
  // properties, so the space must exist before it.
  write("kelvo,uefi-mmap-start", ff, 8);
  write("kelvo,uefi-mmap-size", ff, 4);
  write("kelvo,uefi-mmap-desc-size", ff, 4);
  write("kelvo,uefi-mmap-desc-ver", ff, 4);
  s.apply("pack", [&](const fdt_api &api, uint8_t *buf) { return api.pack(buf); });
  auto overwrite = [&](const char *name, const void *value, int len) {
    s.apply(std::string("in place ") + name, [&](const fdt_api &api, uint8_t *buf) {
      return api.setprop_inplace(buf, api.path_offset(buf, "/chosen"), name, value, len);
    });
  };
  // The lengths must equal those of the placeholders, 8 and 4 bytes, since an in-place write
  // cannot resize.
  overwrite("kelvo,uefi-mmap-start", map_start, 8);
  overwrite("kelvo,uefi-mmap-size", map_size, 4);
  overwrite("kelvo,uefi-mmap-desc-size", desc_size, 4);
  overwrite("kelvo,uefi-mmap-desc-ver", desc_version, 4);
  if (mine.num_mem_rsv(s.mine_tree.data()) != 0)
    s.r.note("reservations left after deleting them all");
  return out;
}

// Each entry ends with a newline, the last one too; an empty list gives an empty string.
std::string joined(const mismatches &list) {
  std::string text;
  for (const std::string &line : list)
    text += line + "\n";
  return text;
}
