// The error codes that exceptions stand for at the C boundary.

#include <cerrno>
#include <new>
#include <stdexcept>
#include <system_error>

#include "tavrin/boundary.h"
#include "tavrin/errors.h"

namespace tavrin {

int current_exception_error() noexcept
{
    try {
        throw;
    } catch (const std::bad_alloc &) {
        return TAV_ERR_OUT_OF_MEMORY;
    } catch (const std::length_error &) {
        return TAV_ERR_OUT_OF_MEMORY;   // more than a container can hold
    } catch (const std::system_error &e) {
        errno = e.code().value();
        return TAV_ERR_SYSTEM;
    } catch (...) {
        return TAV_ERR_BAD_PARAMETER;
    }
}

}  // namespace tavrin
