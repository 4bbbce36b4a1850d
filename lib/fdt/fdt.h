// The image's own flattened-device-tree routines: the reading and editing
// calls both halves of the image need, under the usual libfdt names, with
// the usual signatures and return conventions. A call returns a node or
// property offset, a length or 0 on success, and a negative FDT_ERR_* code on
// failure. Offsets are byte offsets into the structure block; the root is 0.
//
// The blob is big-endian (header version 17, last compatible version 16) and
// may lie at any address: everything is read byte by byte. Every call checks
// the header first (a header that fails the check gives its error from every
// call) and every read against the header's block sizes, so a damaged blob
// gives an error, never a read outside the blob. The editing calls leave the
// blob valid after success, and unchanged after failure. To that end they
// refuse, as a bad offset, a node offset that lies inside another token of
// the tree: four bytes of a property's value (or of its length word) can
// read as a node's start token, and libfdt edits such a "node", cutting the
// property round it apart. The reading calls take such offsets as libfdt
// does.
//
// Nothing here holds an absolute address or writable global data: the boot
// code calls these before its GOT is fixed up, and the EFI stub under UEFI.
//
// Host tests build these sources a second time under KELVO_FDT_PREFIX, which
// renames every symbol, so that they can be linked beside the reference
// library whose names they share.
#ifndef KELVO_LIB_FDT_FDT_H
#define KELVO_LIB_FDT_FDT_H

#include <stdint.h>

#ifdef KELVO_FDT_PREFIX
#define fdt_check_header kelvo_fdt_check_header
#define fdt_path_offset kelvo_fdt_path_offset
#define fdt_subnode_offset kelvo_fdt_subnode_offset
#define fdt_getprop kelvo_fdt_getprop
#define fdt_next_node kelvo_fdt_next_node
#define fdt_num_mem_rsv kelvo_fdt_num_mem_rsv
#define fdt_open_into kelvo_fdt_open_into
#define fdt_add_subnode kelvo_fdt_add_subnode
#define fdt_setprop kelvo_fdt_setprop
#define fdt_setprop_inplace kelvo_fdt_setprop_inplace
#define fdt_del_mem_rsv kelvo_fdt_del_mem_rsv
#define fdt_pack kelvo_fdt_pack
#define fdt_create_empty_tree kelvo_fdt_create_empty_tree
#define fdt_magic kelvo_fdt_magic
#define fdt_totalsize kelvo_fdt_totalsize
#define fdt_internal kelvo_fdt_internal
#endif

// The error codes, negated in return values.
#define FDT_ERR_NOTFOUND 1     // no such node or property
#define FDT_ERR_EXISTS 2       // a node of that name is already there
#define FDT_ERR_NOSPACE 3      // the buffer is too small for the result
#define FDT_ERR_BADOFFSET 4    // the offset is not that of a node
#define FDT_ERR_BADPATH 5      // the path is malformed or names no alias
#define FDT_ERR_BADPHANDLE 6
#define FDT_ERR_BADSTATE 7
#define FDT_ERR_TRUNCATED 8    // a block or token runs past its bounds
#define FDT_ERR_BADMAGIC 9     // the first word is not the magic
#define FDT_ERR_BADVERSION 10  // a header version this code cannot handle
#define FDT_ERR_BADSTRUCTURE 11 // the structure block's tokens are damaged
#define FDT_ERR_BADLAYOUT 12   // the blocks are not in the order editing needs
#define FDT_ERR_INTERNAL 13
#define FDT_ERR_BADNCELLS 14
#define FDT_ERR_BADVALUE 15
#define FDT_ERR_BADOVERLAY 16
#define FDT_ERR_NOPHANDLES 17
#define FDT_ERR_BADFLAGS 18
#define FDT_ERR_ALIGNMENT 19

#define FDT_MAGIC 0xd00dfeedu

extern "C" {

// 0 when the header is that of a tree these routines can read: the magic, a
// version from 16 on, and all three blocks inside the total size.
int fdt_check_header(const void *fdt);

// The node at an absolute path ("/", "/chosen", "/a/b@1"); a path that does
// not begin with '/' starts with the name of a property of "/aliases".
int fdt_path_offset(const void *fdt, const char *path);

// The child of parent called name. A name without a unit address also
// matches the first child whose name is name followed by "@unit".
int fdt_subnode_offset(const void *fdt, int parentoffset, const char *name);

// The value of the node's property called name, its length in *lenp; null
// and the negative error in *lenp when it cannot be had. lenp may be null.
const void *fdt_getprop(const void *fdt, int nodeoffset, const char *name, int *lenp);

// The node after offset in document order; offset -1 gives the root. With a
// depth, it is raised on entering a node and lowered on leaving one.
int fdt_next_node(const void *fdt, int offset, int *depth);

// The number of memory reservation entries.
int fdt_num_mem_rsv(const void *fdt);

// Copies the tree into buf, which becomes a tree of total size bufsize with
// the blocks in editing order; buf may be the tree itself.
int fdt_open_into(const void *fdt, void *buf, int bufsize);

// Adds an empty child called name to parent; returns the child's offset.
int fdt_add_subnode(void *fdt, int parentoffset, const char *name);

// Creates or replaces the node's property called name with len bytes of val.
int fdt_setprop(void *fdt, int nodeoffset, const char *name, const void *val, int len);

// Overwrites the value of an existing property of exactly len bytes.
int fdt_setprop_inplace(void *fdt, int nodeoffset, const char *name, const void *val, int len);

// Deletes memory reservation entry n.
int fdt_del_mem_rsv(void *fdt, int n);

// Moves the blocks together and shrinks the total size to their end.
int fdt_pack(void *fdt);

// Makes buf a tree of total size bufsize holding only an empty root.
int fdt_create_empty_tree(void *buf, int bufsize);
}

// The header's first two words, read big-endian whatever the alignment.
inline uint32_t fdt_magic(const void *fdt) {
  const uint8_t *p = static_cast<const uint8_t *>(fdt);
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline uint32_t fdt_totalsize(const void *fdt) {
  const uint8_t *p = static_cast<const uint8_t *>(fdt) + 4;
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

#endif
