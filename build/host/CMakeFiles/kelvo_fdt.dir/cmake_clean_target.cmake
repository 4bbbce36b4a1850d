file(REMOVE_RECURSE
  "libkelvo_fdt.a"
)
