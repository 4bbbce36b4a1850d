# Host builds of the image's own C++, for tools and tests. The globs pick up
# new files as they land; `*_host.cpp` files are host-only stand-ins.
# The string routines are left out: on the host the C library's serve, and
# tests/unit builds them under other names to compare the two.
file(GLOB KELVO_LIB_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/lib/*.cpp)
list(FILTER KELVO_LIB_SOURCES EXCLUDE REGEX "string_routines\\.cpp$")
file(GLOB KELVO_XZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/lib/xz/*.cpp)
file(GLOB KELVO_FDT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/lib/fdt/*.cpp)
file(GLOB KELVO_BOOT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/boot/*.cpp)
file(GLOB KELVO_STUB_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/stub/*.cpp)

add_library(kelvo_lib STATIC ${KELVO_LIB_SOURCES} ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
target_include_directories(kelvo_lib PUBLIC ${CMAKE_SOURCE_DIR})
add_library(kelvo_fdt STATIC ${KELVO_FDT_SOURCES} ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
target_link_libraries(kelvo_fdt PUBLIC kelvo_lib)
# The XZ decoder takes its heap and CRC table from its caller; the boot's
# C++ (heap, unpacking, halt, RAM start), with its host GOT, is that caller.
add_library(kelvo_xz STATIC ${KELVO_XZ_SOURCES})
target_link_libraries(kelvo_xz PUBLIC kelvo_lib)
add_library(kelvo_boot STATIC ${KELVO_BOOT_SOURCES})
target_link_libraries(kelvo_boot PUBLIC kelvo_xz kelvo_fdt kelvo_lib)
add_library(kelvo_stub STATIC ${KELVO_STUB_SOURCES} ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
target_link_libraries(kelvo_stub PUBLIC kelvo_fdt kelvo_lib)
