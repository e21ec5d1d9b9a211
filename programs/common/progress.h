/* Console callbacks that tavgotek and tavid hand to the library: the
 * progress pair (shown on one line of standard error and cleared at the
 * end of the step) and the line printer and open-attempt callback of a
 * diagnostic open.
 *
 * Progress lines are redrawn in place, which only a terminal shows as
 * meant: on a stream that is no terminal (a file, a pipe) they are left
 * out, so that a log holds no carriage returns and padded lines. */
#ifndef TAVRIN_PROGRAMS_PROGRESS_H
#define TAVRIN_PROGRAMS_PROGRESS_H

#include <cstdint>
#include <cstdio>

/* Whether progress lines are shown on stream: only when it is a terminal. */
bool progress_shown_on(FILE *stream);

/* On a terminal: shows message on stream, cut or padded to 79 columns,
 * and returns the cursor to the start of the line. */
void show_progress(FILE *stream, const char *message);

/* On a terminal: blanks the progress line on stream. */
void clear_progress(FILE *stream);

/* show_progress and clear_progress on standard error. */
void report_progress(const char *message);
void report_progress_end();

/* The DumpFn of a diagnostic open: prints the line on standard output, cut
 * or padded to 79 columns, and counts it. */
void print_diag_line(const char *line);

/* Lines print_diag_line has printed since the last reset; the count stops
 * at its largest value instead of wrapping back to 0. */
uint32_t diag_lines_printed();
void reset_diag_lines();

/* The OpenAttemptFn of a diagnostic open: does nothing. */
void open_attempt_noop();

#endif
