file(REMOVE_RECURSE
  "CMakeFiles/kelvo_lib.dir/cmake/empty.cpp.o"
  "CMakeFiles/kelvo_lib.dir/cmake/empty.cpp.o.d"
  "libkelvo_lib.a"
  "libkelvo_lib.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/kelvo_lib.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
