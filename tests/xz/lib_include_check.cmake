# Fails when a file under lib/ includes a header from outside lib/ (other
# than the C and compiler headers in angle brackets): the libraries sit
# below boot/ and stub/ and take what they need from their callers.
#   cmake -DLIB_DIR=<source>/lib -P lib_include_check.cmake
file(GLOB_RECURSE sources ${LIB_DIR}/*.h ${LIB_DIR}/*.cpp ${LIB_DIR}/*.S)
set(faults "")
foreach(source ${sources})
  file(STRINGS ${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${includes})
    if(NOT line MATCHES "\"lib/")
      string(APPEND faults "\n  ${source}: ${line}")
    endif()
  endforeach()
endforeach()
if(faults)
  message(FATAL_ERROR "lib/ includes from outside lib/:${faults}")
endif()
list(LENGTH sources count)
message(STATUS "${count} files under lib/ include only lib/ headers")
