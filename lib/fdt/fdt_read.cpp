// The reading calls: each checks the header, then walks the structure block
// through the bounded token reader.
#include "lib/fdt/fdt.h"

#include "lib/fdt/fdt_tree_view.h"
#include "lib/string_routines.h"

using namespace fdt_internal;

namespace {

// Follows the components of path[0..end) from node, '/' separated; runs of
// '/' count as one and a trailing '/' is ignored.
int walk_components(const tree_view &view, int node, const char *p, const char *end) {
  while (p < end) {
    while (*p == '/') {
      ++p;
      if (p == end)
        return node;
    }
    const char *slash = static_cast<const char *>(memchr(p, '/', static_cast<size_t>(end - p)));
    const char *q = slash != nullptr ? slash : end;
    node = find_subnode(view, node, p, static_cast<size_t>(q - p));
    if (node < 0)
      return node;
    p = q;
  }
  return node;
}

// The node an alias names. Its value must be an absolute path ending in its
// NUL inside the value; an alias is not looked up through another alias, so
// a tree whose aliases name each other cannot make the lookup go round.
int alias_target(const tree_view &view, const char *name, size_t namelen) {
  static const char aliases[] = "aliases";
  const int holder = find_subnode(view, 0, aliases, sizeof(aliases) - 1);
  if (holder < 0)
    return -FDT_ERR_BADPATH;
  uint32_t len;
  const int property = find_property(view, holder, name, namelen, &len);
  if (property < 0)
    return -FDT_ERR_BADPATH;
  const char *value = reinterpret_cast<const char *>(view.base + view.struct_offset + property + 12);
  if (len == 0 || value[0] != '/' || memchr(value, 0, len) == nullptr)
    return -FDT_ERR_BADPATH;
  return walk_components(view, 0, value, value + strlen(value));
}

} // namespace

extern "C" int fdt_check_header(const void *fdt) {
  tree_view view;
  return open_view(fdt, &view);
}

extern "C" int fdt_path_offset(const void *fdt, const char *path) {
  tree_view view;
  const int err = open_view(fdt, &view);
  if (err < 0)
    return err;
  const char *end = path + strlen(path);
  const char *p = path;
  int node = 0;
  if (*p != '/') {
    const char *slash = static_cast<const char *>(memchr(p, '/', static_cast<size_t>(end - p)));
    const char *q = slash != nullptr ? slash : end;
    node = alias_target(view, p, static_cast<size_t>(q - p));
    p = q;
  }
  return walk_components(view, node, p, end);
}

extern "C" int fdt_subnode_offset(const void *fdt, int parentoffset, const char *name) {
  tree_view view;
  const int err = open_view(fdt, &view);
  if (err < 0)
    return err;
  return find_subnode(view, parentoffset, name, strlen(name));
}

extern "C" const void *fdt_getprop(const void *fdt, int nodeoffset, const char *name, int *lenp) {
  tree_view view;
  int result = open_view(fdt, &view);
  uint32_t len = 0;
  if (result == 0)
    result = find_property(view, nodeoffset, name, strlen(name), &len);
  if (result < 0) {
    if (lenp != nullptr)
      *lenp = result;
    return nullptr;
  }
  if (lenp != nullptr)
    *lenp = static_cast<int>(len);
  return view.base + view.struct_offset + result + property_header_size;
}

extern "C" int fdt_next_node(const void *fdt, int offset, int *depth) {
  tree_view view;
  const int err = open_view(fdt, &view);
  if (err < 0)
    return err;
  return next_node(view, offset, depth);
}

extern "C" int fdt_num_mem_rsv(const void *fdt) {
  tree_view view;
  const int err = open_view(fdt, &view);
  if (err < 0)
    return err;
  return count_reservations(view);
}
