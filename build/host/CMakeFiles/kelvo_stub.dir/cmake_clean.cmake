file(REMOVE_RECURSE
  "CMakeFiles/kelvo_stub.dir/cmake/empty.cpp.o"
  "CMakeFiles/kelvo_stub.dir/cmake/empty.cpp.o.d"
  "libkelvo_stub.a"
  "libkelvo_stub.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/kelvo_stub.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
