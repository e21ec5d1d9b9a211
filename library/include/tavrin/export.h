/* TAV_EXPORT marks the functions of the public interface: the library is
 * built with every other symbol hidden, so these are all that a shared
 * libtavrin exports. */
#ifndef TAVRIN_EXPORT_H
#define TAVRIN_EXPORT_H

#if defined(__GNUC__)
#define TAV_EXPORT __attribute__((visibility("default")))
#else
#define TAV_EXPORT
#endif

#endif
