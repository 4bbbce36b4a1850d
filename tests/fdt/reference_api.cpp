// The reference library behind the common call table, and the facts that
// only it can tell (full check, property enumeration, paths).
#include <libfdt.h>

#include <stdio.h>

#include <algorithm>

#include "tests/fdt/fdt_api.h"
#include "tests/fdt/reference_tree.h"

namespace {

// These wrappers hand arguments and results through unchanged, negative error codes included. A
// check added here would change what the reference is seen to answer on damaged trees.
int ref_check_header(const void *fdt) { return fdt_check_header(fdt); }
int ref_path_offset(const void *fdt, const char *path) { return fdt_path_offset(fdt, path); }
int ref_subnode_offset(const void *fdt, int parent, const char *name) {
  return fdt_subnode_offset(fdt, parent, name);
}
const void *ref_getprop(const void *fdt, int node, const char *name, int *lenp) {
  return fdt_getprop(fdt, node, name, lenp);
}
int ref_next_node(const void *fdt, int offset, int *depth) { return fdt_next_node(fdt, offset, depth); }
int ref_num_mem_rsv(const void *fdt) { return fdt_num_mem_rsv(fdt); }
int ref_open_into(const void *fdt, void *buf, int bufsize) { return fdt_open_into(fdt, buf, bufsize); }
int ref_add_subnode(void *fdt, int parent, const char *name) { return fdt_add_subnode(fdt, parent, name); }
int ref_setprop(void *fdt, int node, const char *name, const void *val, int len) {
  return fdt_setprop(fdt, node, name, val, len);
}
int ref_setprop_inplace(void *fdt, int node, const char *name, const void *val, int len) {
  return fdt_setprop_inplace(fdt, node, name, val, len);
}
int ref_del_mem_rsv(void *fdt, int n) { return fdt_del_mem_rsv(fdt, n); }
int ref_pack(void *fdt) { return fdt_pack(fdt); }
int ref_create_empty_tree(void *buf, int bufsize) { return fdt_create_empty_tree(buf, bufsize); }

void append_hex(std::string *out, const void *data, int len) {
  // Unsigned bytes matter: a signed 0xd0 would be widened and printed as ffffffd0, which no longer
  // fits the two digits and NUL meant for byte.
  const unsigned char *p = static_cast<const unsigned char *>(data);
  char byte[4];
  for (int i = 0; i < len; ++i) {
    snprintf(byte, sizeof byte, "%02x", p[i]);
    *out += byte;
  }
}

// Keeps the order in which names were first met; the linear search is affordable because callers
// bound their lists.
void add_unique(std::vector<std::string> *list, const std::string &s) {
  if (std::find(list->begin(), list->end(), s) == list->end())
    list->push_back(s);
}

} // namespace

// The reference's own error values must be the ones the image's header gives.
static_assert(FDT_ERR_NOTFOUND == 1 && FDT_ERR_EXISTS == 2 && FDT_ERR_NOSPACE == 3 && FDT_ERR_BADOFFSET == 4 &&
                  FDT_ERR_BADPATH == 5 && FDT_ERR_BADSTATE == 7 && FDT_ERR_TRUNCATED == 8 &&
                  FDT_ERR_BADMAGIC == 9 && FDT_ERR_BADVERSION == 10 && FDT_ERR_BADSTRUCTURE == 11 &&
                  FDT_ERR_BADLAYOUT == 12 && FDT_ERR_INTERNAL == 13 && FDT_ERR_ALIGNMENT == 19,
              "libfdt error codes");

// The entries are matched to the table's fields by position. Swapping two of the same signature,
// such as ref_setprop and ref_setprop_inplace, would still compile and call the wrong routine.
const fdt_api libfdt_api = {
    "libfdt",         ref_check_header, ref_path_offset,    ref_subnode_offset,  ref_getprop,
    ref_next_node,    ref_num_mem_rsv,  ref_open_into,      ref_add_subnode,     ref_setprop,
    ref_setprop_inplace, ref_del_mem_rsv, ref_pack,         ref_create_empty_tree,
};

int reference_check_full(const void *fdt, size_t bufsize) { return fdt_check_full(fdt, bufsize); }

// Steps from token to token until one reaches past offset. A root with an empty name takes 8
// bytes, so offset 4 is inside it, while 8 is the next token's start and gives false.
bool reference_offset_inside_token(const void *fdt, int offset) {
  int at = 0;
  while (at < offset) {
    int next = 0;
    const uint32_t tag = fdt_next_tag(fdt, at, &next);
    // libfdt also returns FDT_END for a malformed token, so this ends the walk on damage as well;
    // the second test guarantees that every round advances.
    if (tag == FDT_END || next <= at)
      return false;
    if (next > offset)
      return true;
    at = next;
  }
  return false;
}

std::string reference_describe(const void *fdt) {
  std::string out;
  char line[160];
  const int header = fdt_check_header(fdt);
  if (header != 0)
    return "header error " + std::to_string(header) + "\n";
  const int reservations = fdt_num_mem_rsv(fdt);
  snprintf(line, sizeof line, "reservations %d\n", reservations);
  out += line;
  // A negative count is an error code; it has been printed above and simply skips this loop.
  for (int i = 0; i < reservations; ++i) {
    uint64_t address = 0, size = 0;
    fdt_get_mem_rsv(fdt, i, &address, &size);
    snprintf(line, sizeof line, "  /memreserve/ %llx %llx\n", static_cast<unsigned long long>(address),
             static_cast<unsigned long long>(size));
    out += line;
  }
  int depth = 0;
  int node = fdt_next_node(fdt, -1, &depth);
  // The step limit bounds the walk whatever the tree holds. Names are appended directly and not
  // through line, so long ones are not cut.
  for (int steps = 0; node >= 0 && steps < 100000; ++steps) {
    int name_len = 0;
    const char *name = fdt_get_name(fdt, node, &name_len);
    snprintf(line, sizeof line, "node depth %d ", depth);
    out += line;
    out += name != nullptr ? std::string(name, static_cast<size_t>(name_len)) : "(no name)";
    out += "\n";
    int property;
    fdt_for_each_property_offset(property, fdt, node) {
      const char *pname = nullptr;
      int len = 0;
      const void *value = fdt_getprop_by_offset(fdt, property, &pname, &len);
      out += "  ";
      out += pname != nullptr ? pname : "(bad name)";
      out += " = ";
      if (value != nullptr)
        append_hex(&out, value, len);
      else
        out += "error " + std::to_string(len);
      out += "\n";
    }
    // The property loop always ends on a negative code, and "not found" is the regular end of the
    // list.
    if (property != -FDT_ERR_NOTFOUND)
      out += "  property walk error " + std::to_string(property) + "\n";
    node = fdt_next_node(fdt, node, &depth);
  }
  // A complete walk ends with "end -1 depth 0"; other numbers record where and why it broke off.
  snprintf(line, sizeof line, "end %d depth %d\n", node, depth);
  out += line;
  return out;
}

tree_names reference_names(const void *fdt, size_t limit) {
  tree_names names;
  if (fdt_check_header(fdt) != 0)
    return names;
  // Paths from the names met on a walk with depth (the reference's own path
  // builder is not safe on damaged trees).
  std::vector<std::string> stack;
  int depth = 0;
  int node = fdt_next_node(fdt, -1, &depth);
  // The root has depth 1. A depth below that must stop the loop, since depth - 1 would otherwise
  // turn into a huge size in the resize.
  for (int steps = 0; node >= 0 && depth >= 1 && names.node_offsets.size() < limit && steps < 100000; ++steps) {
    names.node_offsets.push_back(node);
    int len = 0;
    const char *name = fdt_get_name(fdt, node, &len);
    const std::string full = name != nullptr && len > 0 ? std::string(name, static_cast<size_t>(len)) : "";
    // Drops the names of nodes already left: after /soc/uart, a node at depth 2 cuts the stack
    // back to the root's entry before adding its own name.
    stack.resize(static_cast<size_t>(depth - 1));
    stack.push_back(full);
    std::string path;
    // Starts at 1 to skip the root's entry, so the root itself yields an empty path, stored as
    // "/".
    for (size_t i = 1; i < stack.size(); ++i)
      path += "/" + stack[i];
    add_unique(&names.paths, path.empty() ? "/" : path);
    if (!full.empty()) {
      add_unique(&names.node_names, full);
      // "memory@40000000" also adds "memory"; a name without '@' yields itself again and is
      // dropped as a duplicate.
      add_unique(&names.node_names, full.substr(0, full.find('@')));
    }
    int property;
    fdt_for_each_property_offset(property, fdt, node) {
      const char *pname = nullptr;
      if (fdt_getprop_by_offset(fdt, property, &pname, &len) != nullptr && pname != nullptr &&
          names.property_names.size() < limit)
        add_unique(&names.property_names, pname);
    }
    node = fdt_next_node(fdt, node, &depth);
  }
  return names;
}
