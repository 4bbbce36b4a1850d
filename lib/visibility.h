// Included first in every translation unit of the image. Hidden visibility
// makes the compiler reach every symbol relative to the program counter
// instead of through a compiler-made GOT: the image runs wherever it is
// loaded, before any fix-up, and the PE file carries no relocations.
#ifndef __ASSEMBLY__
#pragma GCC visibility push(hidden)
#endif
