#ifndef QUORVEX_LWIP_ARCH_CC_H
#define QUORVEX_LWIP_ARCH_CC_H
/* Compiler and platform glue of the in-process stack (Linux, GCC or Clang). */
#include <stdio.h>
#include <stdlib.h>

#define LWIP_TIMEVAL_PRIVATE 0
#define LWIP_ERRNO_STDINCLUDE 1
/* Initial sequence numbers and ports; the process seeds rand() once before starting the stack. */
#define LWIP_RAND() ((u32_t)rand())

/* A failed assertion is a bug in the stack's use: stop before memory is corrupted further. */
#define LWIP_PLATFORM_ASSERT(message) \
    do {                              \
        fputs(message, stderr);       \
        fputs("\n", stderr);          \
        abort();                      \
    } while (0)
#define LWIP_PLATFORM_DIAG(x) \
    do {                      \
    } while (0)

/* The errno value of a stack error (lwIP defines it only for builds with its own thread);
 * the parameter is lwIP's err_t. */
#ifdef __cplusplus
extern "C" {
#endif
int err_to_errno(signed char err);
#ifdef __cplusplus
}
#endif

#endif
