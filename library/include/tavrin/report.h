/* Progress reporting, diagnostic dump lines and comment code pages. */
#ifndef TAVRIN_REPORT_H
#define TAVRIN_REPORT_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*ReportFn)(const char *message);
typedef void (*ReportEndFn)(void);
/* Prints one diagnostic line (no line end). */
typedef void (*DumpFn)(const char *line);

void tav_set_report_funcs(ReportFn report, ReportEndFn end);
void tav_get_report_funcs(ReportFn *report, ReportEndFn *end);
void tav_report(const char *message);
void tav_report_end(void);

/* Receives each diagnostic message of the library (a malformed image, a
 * disc a format cannot hold, a file that could not be written, ...): one
 * complete text, with its own line end where it has one. */
typedef void (*MessageFn)(const char *text);
/* Sends the library's diagnostic messages to fn instead of standard error;
 * null sends them to standard error again (the default). */
void tav_set_message_func(MessageFn fn);
/* The routine set with tav_set_message_func, or null for standard error. */
MessageFn tav_get_message_func(void);

#if defined(__GNUC__)
#define TAV_PRINTF(a, b) __attribute__((format(printf, a, b)))
#else
#define TAV_PRINTF(a, b)
#endif

void tav_dump_heading(DumpFn printer, const char *format, ...) TAV_PRINTF(2, 3);
void tav_dump_hex(DumpFn printer, uint32_t address, const void *data, uint16_t count,
                  const char *format, ...) TAV_PRINTF(5, 6);
void tav_dump_blank(DumpFn printer);
/* Dumps length bytes of an open file from offset (length < 0: to the end).
 * The label is printed as text, never used as a format. */
void tav_dump_file(DumpFn printer, FILE *fp, int32_t offset, int32_t length, const char *label);

/* Comment text conversion.  Each returns the number of output bytes with the
 * terminating NUL; out may be null to measure (limit -1 for no limit). */
int tav_cp437_to_utf8(const char *src, char *out, int limit);
int tav_utf8_to_cp437(const char *src, char *out, int limit);
int tav_macroman_to_utf8(const char *src, char *out, int limit);
int tav_utf8_to_macroman(const char *src, char *out, int limit);

#ifdef __cplusplus
}
#endif

#endif
