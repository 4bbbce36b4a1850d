// The image's device-tree routines behind the common call table. This file is
// built with KELVO_FDT_PREFIX, as are the routines themselves, so that their
// symbols do not meet the reference library's of the same names.
#include "tests/fdt/fdt_api.h"

#include "lib/fdt/fdt.h"

const fdt_api kelvo_api = {
    "kelvo",
    fdt_check_header,
    fdt_path_offset,
    fdt_subnode_offset,
    fdt_getprop,
    fdt_next_node,
    fdt_num_mem_rsv,
    fdt_open_into,
    fdt_add_subnode,
    fdt_setprop,
    fdt_setprop_inplace,
    fdt_del_mem_rsv,
    fdt_pack,
    fdt_create_empty_tree,
};
