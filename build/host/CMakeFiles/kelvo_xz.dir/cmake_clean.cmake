file(REMOVE_RECURSE
  "CMakeFiles/kelvo_xz.dir/cmake/empty.cpp.o"
  "CMakeFiles/kelvo_xz.dir/cmake/empty.cpp.o.d"
  "libkelvo_xz.a"
  "libkelvo_xz.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/kelvo_xz.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
