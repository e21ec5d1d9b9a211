// The C boundary of the library.
//
// Every operation of the C interface answers with an error code, so no
// exception may leave one: the code inside is C++ and may throw (a failed
// allocation throws std::bad_alloc).  Each operation runs its body through
// tavrin::guard, which turns an exception into the error code it stands for.
// Clean-up on such a failure is the business of the code inside: RAII, or a
// guarded step whose code then takes the ordinary failure path.
//
// The library's diagnostic messages all go through tav_message, which hands
// them to the routine an embedding program set with tav_set_message_func
// (standard error by default).
#ifndef TAVRIN_BOUNDARY_H
#define TAVRIN_BOUNDARY_H

#include <cstdarg>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "tavrin/printf_check.h"
#include "tavrin/report.h"

namespace tavrin {

// The error code for the exception being handled; call it only inside a
// catch block.  A failed allocation, or a size beyond what can be held,
// gives TAV_ERR_OUT_OF_MEMORY; a std::system_error TAV_ERR_SYSTEM (errno
// set to its code); anything else TAV_ERR_BAD_PARAMETER.
int current_exception_error() noexcept;

// Runs f and gives its result.  An exception from f becomes the error code
// of current_exception_error (or, for an f without a result, is dropped:
// such an operation reports nothing).
template <class F>
auto guard(F &&f) noexcept -> decltype(f())
{
    try {
        return std::forward<F>(f)();
    } catch (...) {
        if constexpr (std::is_void_v<decltype(f())>)
            return;
        else
            return current_exception_error();
    }
}

// The same, with clean-up that runs after an exception and before the code
// is returned (for state the failed step may have left half updated).
template <class F, class G>
int guard(F &&f, G &&on_exception) noexcept
{
    try {
        return std::forward<F>(f)();
    } catch (...) {
        int err = current_exception_error();
        on_exception();
        return err;
    }
}

// Formats a diagnostic message and hands it to the message routine.  The
// text is complete (it carries its own line end, if any).
void tav_message(const char *format, ...) TAV_PRINTF(1, 2);
void tav_vmessage(const char *format, va_list args);

// Formats into room (size bytes) or, for a longer text, onto the heap; the
// result is room, a heap text to free() once used, or null when the format
// fails.  Without memory for a long text it is cut to fit room.
char *tav_vformat(char *room, size_t size, const char *format, va_list args);

}  // namespace tavrin

#endif
