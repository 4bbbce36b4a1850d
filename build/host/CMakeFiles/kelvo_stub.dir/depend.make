# Empty dependencies file for kelvo_stub.
# This may be replaced when dependencies are built.
