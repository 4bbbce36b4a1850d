// The calls of a device-tree library as plain function pointers, so that one
// test can run the same steps through the image's routines and through the
// reference library (libfdt) and compare what each returns.
#ifndef KELVO_TESTS_FDT_FDT_API_H
#define KELVO_TESTS_FDT_FDT_API_H

#include <stddef.h>

struct fdt_api {
  const char *name;
  int (*check_header)(const void *fdt);
  int (*path_offset)(const void *fdt, const char *path);
  int (*subnode_offset)(const void *fdt, int parent, const char *name);
  const void *(*getprop)(const void *fdt, int node, const char *name, int *lenp);
  int (*next_node)(const void *fdt, int offset, int *depth);
  int (*num_mem_rsv)(const void *fdt);
  int (*open_into)(const void *fdt, void *buf, int bufsize);
  int (*add_subnode)(void *fdt, int parent, const char *name);
  int (*setprop)(void *fdt, int node, const char *name, const void *val, int len);
  int (*setprop_inplace)(void *fdt, int node, const char *name, const void *val, int len);
  int (*del_mem_rsv)(void *fdt, int n);
  int (*pack)(void *fdt);
  int (*create_empty_tree)(void *buf, int bufsize);
};

// The image's routines, built under their renamed symbols (kelvo_api.cpp).
extern const fdt_api kelvo_api;
// The reference library (reference_api.cpp).
extern const fdt_api libfdt_api;

#endif
