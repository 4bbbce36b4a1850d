// The image's own string and memory routines, with their usual meaning.
// memcmp and strcmp return the difference of the first unequal bytes taken
// as unsigned. On the host the C library's routines of the same names serve;
// the unit test builds these under other names (KELVO_STRING_PREFIX) to
// compare the two.
#ifndef KELVO_LIB_STRING_ROUTINES_H
#define KELVO_LIB_STRING_ROUTINES_H

#include <stddef.h>

#ifdef KELVO_STRING_PREFIX
#define strlen kelvo_strlen
#define strnlen kelvo_strnlen
#define memset kelvo_memset
#define memcpy kelvo_memcpy
#define memmove kelvo_memmove
#define memcmp kelvo_memcmp
#define memchr kelvo_memchr
#define strcmp kelvo_strcmp
#define strrchr kelvo_strrchr
#define strstr kelvo_strstr
#define strncmp kelvo_strncmp
#endif

extern "C" {
size_t strlen(const char *s);
size_t strnlen(const char *s, size_t max);
void *memset(void *dest, int value, size_t n);
void *memcpy(void *dest, const void *src, size_t n);
void *memmove(void *dest, const void *src, size_t n);
int memcmp(const void *a, const void *b, size_t n);
void *memchr(const void *s, int value, size_t n);
int strcmp(const char *a, const char *b);
char *strrchr(const char *s, int c);
char *strstr(const char *haystack, const char *needle);
int strncmp(const char *a, const char *b, size_t n);
}

#endif
