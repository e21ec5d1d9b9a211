/* Command-line option routines shared by the four programs.
 *
 * Every routine works on the program's argument vector in place: it looks
 * for one option by name (without regard to case, and only before a "--"),
 * takes its value and removes both from the vector, so that once all options
 * are parsed only the disc names remain, from index 1 on.  A missing or bad
 * value prints a syntax error on standard error and ends the process with
 * exit code 1; no routine returns an error code.
 *
 * Calling order in a program: handle_info_options on the untouched vector
 * (0 means a listing was printed and the program ends with exit code 0),
 * then the option routines, then reject_unknown_options, then the work on
 * the remaining names. */
#ifndef TAVRIN_PROGRAMS_OPTIONS_H
#define TAVRIN_PROGRAMS_OPTIONS_H

#include <cstdint>

/* Removes the entry at index and lowers the count by one. */
void remove_arg(int &argc, char **argv, int index);

/* Index of the first argument before "--" equal to name, or -1. */
int find_option(int argc, char **argv, const char *name);

/* "-opt <number>": stores the value (decimal digits, kept as an unsigned
 * 16-bit number) when present; leaves *value alone when absent. */
void get_number_option(int &argc, char **argv, const char *name, uint16_t *value);

/* "-opt <name>": a heap copy of the value (free() it), or null when absent. */
char *get_name_option(int &argc, char **argv, const char *name);

/* "-opt 0" or "-opt 1": 0 or 1; -1 when absent. */
int get_side_option(int &argc, char **argv, const char *name);

/* "-opt <n>" with n non-zero: n; 1 when absent. */
int get_nonzero_option(int &argc, char **argv, const char *name);

/* "-opt <type>": the value (a driver or compression name), or null when
 * absent or "auto" in any case.  Points into the argument vector. */
const char *get_type_option(int &argc, char **argv, const char *name);

/* "-opt": 1 when present (and removed), 0 when absent. */
int get_flag_option(int &argc, char **argv, const char *name);

/* "-opt <text>", "-opt @file", "-opt @-" or a final "-opt": the comment text
 * (from the argument, a text file or standard input), or null when absent. */
const char *get_comment_option(int &argc, char **argv, const char *name);

/* Takes the option and words - 1 values out of the vector with a warning;
 * 1 when the option was present, 0 when absent. */
int ignore_option(int &argc, char **argv, const char *name, int words);

/* Removes a "--" and returns; ends the process on any other argument that
 * begins with '-'. */
void reject_unknown_options(int &argc, char **argv);

/* Runs the listing of --version, --formats or --types (also with one dash,
 * in any case; the first kind found in that order): 0 when one was printed,
 * -1 when none was asked for.  The options stay in the vector. */
int handle_info_options(int argc, char **argv);

int show_version();
int show_types();
int show_formats();

/* The process-wide comment buffer: appended to, never freed. */
void append_comment(const char *text);
const char *read_comment_stdin();
const char *read_comment_file(const char *name);

/* The driver type an image name suggests: a drive, Gotek or remote prefix,
 * else the extension; "dsk" when nothing matches.  A constant text. */
const char *guess_driver_type(const char *name);

/* The exit code of a program that counts its failures: the count, capped
 * at 255 so that it never wraps to 0. */
int failure_exit_code(unsigned failures);

#endif
