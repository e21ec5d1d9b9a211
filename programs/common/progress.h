/* Console callbacks that tavgotek and tavid hand to the library: the
 * progress pair (shown on one line of standard error and cleared at the
 * end of the step) and the line printer and open-attempt callback of a
 * diagnostic open. */
#ifndef TAVRIN_PROGRAMS_PROGRESS_H
#define TAVRIN_PROGRAMS_PROGRESS_H

#include <cstdint>

/* Shows message on standard error, cut or padded to 79 columns, and
 * returns the cursor to the start of the line. */
void report_progress(const char *message);

/* Blanks the progress line on standard error. */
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
