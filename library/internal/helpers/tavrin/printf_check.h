/* Lets the compiler check the arguments of the library's printf-like
 * routines against their format.  Internal: not part of the installed
 * interface. */
#ifndef TAVRIN_PRINTF_CHECK_H
#define TAVRIN_PRINTF_CHECK_H

#if defined(__GNUC__)
#define TAV_PRINTF(a, b) __attribute__((format(printf, a, b)))
#else
#define TAV_PRINTF(a, b)
#endif

#endif
