/* Progress reporting: long steps announce themselves through a process-wide
 * pair of callbacks that a program registers; the library never prints
 * progress itself.  Diagnostic messages go to standard error, or to the
 * routine an embedding program put in its place. */
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "tavrin/boundary.h"
#include "tavrin/report.h"

namespace tavrin {

namespace {
ReportFn report_fn = nullptr;
ReportEndFn report_end_fn = nullptr;
MessageFn message_fn = nullptr;

/* Room for every message the library prints; a longer one is formatted on
 * the heap (and cut to this length when there is no memory for it). */
constexpr size_t kMessageRoom = 1024;
}

extern "C" TAV_EXPORT void tav_set_report_funcs(ReportFn report, ReportEndFn end)
{
    report_fn = report;
    report_end_fn = end;
}

extern "C" TAV_EXPORT void tav_get_report_funcs(ReportFn *report, ReportEndFn *end)
{
    if (report) *report = report_fn;
    if (end) *end = report_end_fn;
}

extern "C" TAV_EXPORT void tav_report(const char *message)
{
    if (report_fn) report_fn(message);
}

extern "C" TAV_EXPORT void tav_report_end(void)
{
    if (report_end_fn) report_end_fn();
}

extern "C" TAV_EXPORT void tav_set_message_func(MessageFn fn)
{
    message_fn = fn;
}

extern "C" TAV_EXPORT MessageFn tav_get_message_func(void)
{
    return message_fn;
}

char *tav_vformat(char *room, size_t size, const char *format, va_list args)
{
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(room, size, format, args);
    char *text = n < 0 ? nullptr : room;
    if (n >= 0 && static_cast<size_t>(n) >= size) {
        if (char *big = static_cast<char *>(std::malloc(static_cast<size_t>(n) + 1))) {
            std::vsnprintf(big, static_cast<size_t>(n) + 1, format, again);
            text = big;
        }
    }
    va_end(again);
    return text;
}

void tav_vmessage(const char *format, va_list args)
{
    if (!format) return;
    if (!message_fn) {
        std::vfprintf(stderr, format, args);
        return;
    }
    char room[kMessageRoom];
    char *text = tav_vformat(room, sizeof room, format, args);
    if (!text) return;
    message_fn(text);
    if (text != room) std::free(text);
}

void tav_message(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    tav_vmessage(format, args);
    va_end(args);
}

}  // namespace tavrin
