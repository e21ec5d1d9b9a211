/* Progress reporting: long steps announce themselves through a process-wide
 * pair of callbacks that a program registers; the library never prints
 * progress itself. */
#include "tavrin/report.h"

namespace {
ReportFn report_fn = nullptr;
ReportEndFn report_end_fn = nullptr;
}

extern "C" void tav_set_report_funcs(ReportFn report, ReportEndFn end)
{
    report_fn = report;
    report_end_fn = end;
}

extern "C" void tav_get_report_funcs(ReportFn *report, ReportEndFn *end)
{
    if (report) *report = report_fn;
    if (end) *end = report_end_fn;
}

extern "C" void tav_report(const char *message)
{
    if (report_fn) report_fn(message);
}

extern "C" void tav_report_end(void)
{
    if (report_end_fn) report_end_fn();
}
