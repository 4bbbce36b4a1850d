# Empty dependencies file for kelvo_lib.
# This may be replaced when dependencies are built.
