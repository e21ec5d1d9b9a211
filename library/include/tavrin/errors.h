/* Tavrin error codes.  Every library operation that can fail returns one of
 * these: 0 for success, a negative value for a failure. */
#ifndef TAVRIN_ERRORS_H
#define TAVRIN_ERRORS_H

#include "tavrin/export.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TAV_ERR_NONE                      0
#define TAV_ERR_BAD_POINTER             (-1)
#define TAV_ERR_DIVISION_BY_ZERO        (-2)
#define TAV_ERR_BAD_PARAMETER           (-3)
#define TAV_ERR_DRIVER_NOT_FOUND        (-4)
#define TAV_ERR_DISC_REJECTED           (-5)
#define TAV_ERR_SYSTEM                  (-6)
#define TAV_ERR_OUT_OF_MEMORY           (-7)
#define TAV_ERR_NOT_SUPPORTED           (-8)
#define TAV_ERR_SECTOR_MISMATCH         (-9)
#define TAV_ERR_NOT_READY               (-10)
#define TAV_ERR_READ_ONLY               (-11)
#define TAV_ERR_SEEK_FAIL               (-12)
#define TAV_ERR_DATA_ERROR              (-13)
#define TAV_ERR_NO_DATA                 (-14)
#define TAV_ERR_MISSING_ADDRESS_MARK    (-15)
#define TAV_ERR_BAD_FORMAT              (-16)
#define TAV_ERR_DISC_CHANGED            (-19)
#define TAV_ERR_EQUIPMENT_CHECK         (-20)
#define TAV_ERR_OVERRUN                 (-21)
#define TAV_ERR_ACCESS_DENIED           (-22)
#define TAV_ERR_CONTROLLER_FAILED       (-23)
#define TAV_ERR_COMPRESSED_CORRUPT      (-24)
#define TAV_ERR_INVALID_RPC_PACKET      (-25)
#define TAV_ERR_FEATURE_NOT_AVAILABLE   (-26)
#define TAV_ERR_BAD_FEATURE_VALUE       (-27)
#define TAV_ERR_CANCELLED               (-28)
#define TAV_ERR_TIMED_OUT               (-29)
#define TAV_ERR_RPC_UNKNOWN_FUNCTION    (-30)
#define TAV_ERR_DISC_UNSUITABLE         (-31)
#define TAV_ERR_IMAGE_CORRUPT           (-32)
#define TAV_ERR_OPTION_NOT_SET          (-33)
#define TAV_ERR_UNKNOWN_CONTROLLER_ERROR (-99)

/* The message text of an error code, never null and never freed by the
 * caller: a constant text, "Unknown error." for a code not listed here, and
 * for TAV_ERR_SYSTEM the C library's text for the current errno (which the
 * library keeps from the failure), valid until the next call. */
TAV_EXPORT const char *tav_strerror(int err);

#ifdef __cplusplus
}
#endif

#endif
