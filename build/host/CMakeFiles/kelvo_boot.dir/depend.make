# Empty dependencies file for kelvo_boot.
# This may be replaced when dependencies are built.
