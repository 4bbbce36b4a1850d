file(REMOVE_RECURSE
  "libkelvo_xz.a"
)
