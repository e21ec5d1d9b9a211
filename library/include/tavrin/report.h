/* Progress reporting and the diagnostic dump callback. */
#ifndef TAVRIN_REPORT_H
#define TAVRIN_REPORT_H

#include <stdint.h>
#include <stdio.h>

#include "tavrin/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Progress: the library reports the start of each long step (a text such
 * as "Writing IMD file") and the end of the current report. */
typedef void (*ReportFn)(const char *message);
typedef void (*ReportEndFn)(void);
/* Prints one diagnostic line (no line end). */
typedef void (*DumpFn)(const char *line);

/* Sets the process-wide progress routines (either may be null: none is
 * called), and reads them back (either result pointer may be null).
 * tav_report and tav_report_end call them, when set; the message stays the
 * caller's. */
TAV_EXPORT void tav_set_report_funcs(ReportFn report, ReportEndFn end);
TAV_EXPORT void tav_get_report_funcs(ReportFn *report, ReportEndFn *end);
TAV_EXPORT void tav_report(const char *message);
TAV_EXPORT void tav_report_end(void);

/* Receives each diagnostic message of the library (a malformed image, a
 * disc a format cannot hold, a file that could not be written, ...): one
 * complete text, with its own line end where it has one. */
typedef void (*MessageFn)(const char *text);
/* Sends the library's diagnostic messages to fn instead of standard error;
 * null sends them to standard error again (the default).  Process-wide;
 * the text passed to fn holds only for the call. */
TAV_EXPORT void tav_set_message_func(MessageFn fn);
/* The routine set with tav_set_message_func, or null for standard error. */
TAV_EXPORT MessageFn tav_get_message_func(void);

#ifdef __cplusplus
}
#endif

#endif
