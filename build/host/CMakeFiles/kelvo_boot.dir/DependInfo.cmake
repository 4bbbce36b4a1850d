
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/main/boot/globals_host.cpp" "CMakeFiles/kelvo_boot.dir/boot/globals_host.cpp.o" "gcc" "CMakeFiles/kelvo_boot.dir/boot/globals_host.cpp.o.d"
  "/work/main/boot/halt.cpp" "CMakeFiles/kelvo_boot.dir/boot/halt.cpp.o" "gcc" "CMakeFiles/kelvo_boot.dir/boot/halt.cpp.o.d"
  "/work/main/boot/heap.cpp" "CMakeFiles/kelvo_boot.dir/boot/heap.cpp.o" "gcc" "CMakeFiles/kelvo_boot.dir/boot/heap.cpp.o.d"
  "/work/main/boot/unpack.cpp" "CMakeFiles/kelvo_boot.dir/boot/unpack.cpp.o" "gcc" "CMakeFiles/kelvo_boot.dir/boot/unpack.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  "/work/main/build/host/CMakeFiles/kelvo_fdt.dir/DependInfo.cmake"
  "/work/main/build/host/CMakeFiles/kelvo_lib.dir/DependInfo.cmake"
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
