// Progress and diagnostic-line callbacks of the console programs.
#include "progress.h"

#include <unistd.h>

#include <cstdio>
#include <limits>

#include "tavrin/helpers.h"

using namespace tavrin;

namespace {

uint32_t diag_lines = 0;

}  // namespace

bool progress_shown_on(FILE *stream)
{
    // Progress is reported between a failure and its message: the test
    // must not leave its ENOTTY where the failure's errno was.
    tavrin::ErrnoKeeper keep;
    return isatty(fileno(stream)) == 1;
}

void show_progress(FILE *stream, const char *message)
{
    if (!progress_shown_on(stream)) return;
    std::fprintf(stream, "%-79.79s\r", message ? message : "");
    std::fflush(stream);
}

void clear_progress(FILE *stream)
{
    if (!progress_shown_on(stream)) return;
    std::fprintf(stream, "\r%-79.79s\r", "");
    std::fflush(stream);
}

void report_progress(const char *message)
{
    show_progress(stderr, message);
}

void report_progress_end()
{
    clear_progress(stderr);
}

void print_diag_line(const char *line)
{
    // Once standard output has failed, the rest of the dump is not written.
    if (!std::ferror(stdout)) std::printf("%-79.79s\n", line ? line : "");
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
