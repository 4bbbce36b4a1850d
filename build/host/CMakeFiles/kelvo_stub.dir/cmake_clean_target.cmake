file(REMOVE_RECURSE
  "libkelvo_stub.a"
)
