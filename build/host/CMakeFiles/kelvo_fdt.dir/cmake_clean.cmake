file(REMOVE_RECURSE
  "CMakeFiles/kelvo_fdt.dir/cmake/empty.cpp.o"
  "CMakeFiles/kelvo_fdt.dir/cmake/empty.cpp.o.d"
  "libkelvo_fdt.a"
  "libkelvo_fdt.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/kelvo_fdt.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
