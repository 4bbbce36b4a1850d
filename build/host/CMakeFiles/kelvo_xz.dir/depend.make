# Empty dependencies file for kelvo_xz.
# This may be replaced when dependencies are built.
