// kelvo-image: packs a kernel into the stream the image carries, and unpacks
// an image or stream with the boot's own decoder.
#include <cstdio>
#include <cstring>

#include "tools/pack.h"
#include "tools/unpack.h"

int main(int argc, char **argv) {
  if (argc >= 2 && std::strcmp(argv[1], "pack") == 0)
    return run_pack(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "unpack") == 0)
    return run_unpack(argc, argv);
  std::fprintf(stderr,
               "usage: kelvo-image pack <kernel> -o <out> [--bss-size N] [--bss-out <file>]\n"
               "       kelvo-image unpack <image-or-xz-file> -o <out>\n");
  return 2;
}
