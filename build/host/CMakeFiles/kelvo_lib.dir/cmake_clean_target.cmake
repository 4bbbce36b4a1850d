file(REMOVE_RECURSE
  "libkelvo_lib.a"
)
