file(REMOVE_RECURSE
  "libkelvo_boot.a"
)
