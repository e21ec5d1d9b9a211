// Progress and diagnostic-line callbacks of the console programs.
#include "progress.h"

#include <cstdio>
#include <limits>

namespace {

uint32_t diag_lines = 0;

}  // namespace

void report_progress(const char *message)
{
    std::fprintf(stderr, "%-79.79s\r", message ? message : "");
    std::fflush(stderr);
}

void report_progress_end()
{
    std::fprintf(stderr, "\r%-79.79s\r", "");
    std::fflush(stderr);
}

void print_diag_line(const char *line)
{
    std::printf("%-79.79s\n", line ? line : "");
    if (diag_lines < std::numeric_limits<uint32_t>::max()) ++diag_lines;
}

uint32_t diag_lines_printed()
{
    return diag_lines;
}

void reset_diag_lines()
{
    diag_lines = 0;
}

void open_attempt_noop() {}
