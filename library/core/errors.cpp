// Error codes and their message texts.
#include <cerrno>
#include <cstring>

#include "tavrin/errors.h"

namespace tavrin {

namespace {

// Turns an error code into a message by searching a table of code and text pairs. One code stands
// outside the table: the system error, whose text comes from the C library according to errno at
// that moment. A code found in neither place still gets a generic text, so callers can print the
// result without a null check.
struct ErrorText {
    int code;
    const char *text;
};

// The texts are kept exactly as users and scripts have always seen them,
// including the ones without a final full stop.
constexpr ErrorText kErrorTexts[] = {
    {TAV_ERR_NONE, "No error."},
    {TAV_ERR_BAD_POINTER, "Bad pointer passed to tavrin."},
    {TAV_ERR_DIVISION_BY_ZERO, "Division by zero."},
    {TAV_ERR_BAD_PARAMETER, "Bad parameter"},
    {TAV_ERR_DRIVER_NOT_FOUND, "Requested driver not found"},
    {TAV_ERR_DISC_REJECTED, "Disc rejected by driver."},
    {TAV_ERR_OUT_OF_MEMORY, "Out of memory."},
    {TAV_ERR_NOT_SUPPORTED, "Driver does not support this function."},
    {TAV_ERR_SECTOR_MISMATCH, "Sector on disc does not match buffer."},
    {TAV_ERR_NOT_READY, "Drive not ready."},
    {TAV_ERR_READ_ONLY, "Disc is read-only."},
    {TAV_ERR_SEEK_FAIL, "Seek fail."},
    {TAV_ERR_DATA_ERROR, "Data error."},
    {TAV_ERR_NO_DATA, "No data."},
    {TAV_ERR_MISSING_ADDRESS_MARK, "Missing address mark."},
    {TAV_ERR_BAD_FORMAT, "Bad format."},
    {TAV_ERR_DISC_CHANGED, "Disc changed."},
    {TAV_ERR_EQUIPMENT_CHECK, "Equipment check."},
    {TAV_ERR_OVERRUN, "Overrun."},
    {TAV_ERR_ACCESS_DENIED, "Access denied."},
    {TAV_ERR_CONTROLLER_FAILED, "Controller failed."},
    {TAV_ERR_COMPRESSED_CORRUPT, "Compressed file is corrupt."},
    {TAV_ERR_INVALID_RPC_PACKET, "Invalid RPC packet."},
    {TAV_ERR_FEATURE_NOT_AVAILABLE, "Requested driver-specific feature not available."},
    {TAV_ERR_BAD_FEATURE_VALUE, "Bad value for driver-specific feature."},
    {TAV_ERR_CANCELLED, "Operation was cancelled by user."},
    {TAV_ERR_TIMED_OUT, "Timed out waiting for response."},
    {TAV_ERR_RPC_UNKNOWN_FUNCTION, "RPC server did not recognise function."},
    {TAV_ERR_DISC_UNSUITABLE, "Disc is not suitable for this operation"},
    {TAV_ERR_IMAGE_CORRUPT, "Disc image file is corrupt."},
    {TAV_ERR_OPTION_NOT_SET, "Driver-specific option was not set."},
    {TAV_ERR_UNKNOWN_CONTROLLER_ERROR, "Controller returned unknown error."},
};

}  // namespace

extern "C" TAV_EXPORT const char *tav_strerror(int err)
{
    // The system's own message for the last failed file operation.
    if (err == TAV_ERR_SYSTEM) return std::strerror(errno);
    for (const ErrorText &e : kErrorTexts)
        if (e.code == err) return e.text;
    return "Unknown error.";
}

}  // namespace tavrin
