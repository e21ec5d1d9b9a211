/* The diagnostic dump routines through which a driver prints the structure
 * of an image while it opens it.  A null printer prints nothing.
 * Internal; not installed. */
#ifndef TAVRIN_DUMP_H
#define TAVRIN_DUMP_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "tavrin/printf_check.h"
#include "tavrin/report.h"

namespace tavrin {

void tav_dump_heading(DumpFn printer, const char *format, ...) TAV_PRINTF(2, 3);
void tav_dump_hex(DumpFn printer, uint32_t address, const void *data, uint16_t count,
                  const char *format, ...) TAV_PRINTF(5, 6);
void tav_dump_blank(DumpFn printer);

/* One labelled field of a fixed header: length bytes at offset. */
typedef struct DumpField {
    uint32_t offset;
    uint16_t length;
    const char *label;
} DumpField;
/* Dumps each of count fields of a header read into data, whose first byte
 * lies at file offset base.  The labels are printed as text. */
void tav_dump_fields(DumpFn printer, uint32_t base, const uint8_t *data, const DumpField *fields,
                     size_t count);
/* Dumps length bytes of an open file from offset (length < 0: to the end).
 * The label is printed as text, never used as a format. */
void tav_dump_file(DumpFn printer, FILE *fp, int32_t offset, int32_t length, const char *label);

}  // namespace tavrin

#endif
