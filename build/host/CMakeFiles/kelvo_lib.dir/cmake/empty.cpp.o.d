CMakeFiles/kelvo_lib.dir/cmake/empty.cpp.o: /work/main/cmake/empty.cpp \
 /usr/include/stdc-predef.h
