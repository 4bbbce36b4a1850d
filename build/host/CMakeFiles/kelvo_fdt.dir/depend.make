# Empty dependencies file for kelvo_fdt.
# This may be replaced when dependencies are built.
