file(REMOVE_RECURSE
  "CMakeFiles/kelvo_boot.dir/boot/globals_host.cpp.o"
  "CMakeFiles/kelvo_boot.dir/boot/globals_host.cpp.o.d"
  "CMakeFiles/kelvo_boot.dir/boot/halt.cpp.o"
  "CMakeFiles/kelvo_boot.dir/boot/halt.cpp.o.d"
  "CMakeFiles/kelvo_boot.dir/boot/heap.cpp.o"
  "CMakeFiles/kelvo_boot.dir/boot/heap.cpp.o.d"
  "CMakeFiles/kelvo_boot.dir/boot/unpack.cpp.o"
  "CMakeFiles/kelvo_boot.dir/boot/unpack.cpp.o.d"
  "libkelvo_boot.a"
  "libkelvo_boot.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/kelvo_boot.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
