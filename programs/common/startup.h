// Process start-up and end shared by the four programs.
#ifndef TAVRIN_PROGRAMS_STARTUP_H
#define TAVRIN_PROGRAMS_STARTUP_H

// Called first by every main.  Standard input, output and error that the
// program was started without are opened on the null device, so that no
// disc a program opens takes their place.  Output to a closed pipe (`tavid
// x | head`) fails as a write error instead of killing the process before it
// has closed its discs, so no temporary store outlives the program.
void program_startup();

// Whether a disc must not be opened because its file is the file that
// standard output or standard error goes to (`tavid a.img >> a.img`): what
// the program prints would land in the disc it reads or writes.  The file
// is the one the name opens with the disc type (null: detected), so a Gotek
// slot is its collection file; only regular files are compared.  A refusal
// is said on standard error, unless standard error is that file.
bool disc_is_standard_stream(const char *name, const char *type = nullptr);

// Whether writing to standard output has failed (full, over a file-size
// limit, a closed pipe).  The first failure is said once on standard error,
// except for a closed pipe.
bool output_failed();

// Ends standard output: flushes and closes it.  Gives code, or 1 in place
// of a success when the output failed (said as by output_failed).
int program_finish(int code);

#endif
