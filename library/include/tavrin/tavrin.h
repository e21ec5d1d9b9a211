/* Tavrin: one interface to a floppy disc, whatever holds it.  This header
 * brings in every public header.
 *
 * Threads: the library is used by one thread at a time.  It keeps
 * process-wide state (the configuration files read once, the named
 * formats, the progress and message routines, the names it shows for
 * temporary files, the serial line's buffers), which no lock guards: two
 * threads that call it at the same time, even on two different discs,
 * race.  A program with threads makes its calls from one thread, or holds
 * one lock of its own around every call.  The progress, message, dump and
 * open-attempt routines are called back on the calling thread, during the
 * call; the progress and message routines are process-wide settings, not
 * per disc. */
#ifndef TAVRIN_TAVRIN_H
#define TAVRIN_TAVRIN_H

#include "tavrin/version.h"
/* The version text the programs print. */
#define TAV_VERSION_TEXT TAVRIN_VERSION

#include "tavrin/errors.h"
#include "tavrin/export.h"
#include "tavrin/geometry.h"
#include "tavrin/report.h"
#include "tavrin/text.h"
#include "tavrin/disc.h"

#endif
