/* Diagnostic dump lines: section headings and hex rows, all in one layout
 * so that every driver's dump looks the same.
 *
 * Hex row (columns from 0):
 *   0-7   address of the row's first byte shown, "%08lx"; 8 ":"
 *   10+3i byte i of the row (i = address mod 8), "%02x"
 *   34    "|";  35+i byte i as a character (0x20-0x7E, else ".");  43 "|"
 *   45-   the label, first row only
 * Trailing blanks are removed before a row is printed.  Headings are
 * "--------  text " padded with "-" to 79 columns.  Text that would pass
 * the 280-column working line is cut there. */
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/types.h>

#include "tavrin/dump.h"
#include "tavrin/report.h"

namespace tavrin {

namespace {

constexpr size_t LINE_WIDTH = 280;
constexpr size_t COL_COLON = 8;
constexpr size_t COL_HEX = 10;
constexpr size_t COL_BAR1 = 34;
constexpr size_t COL_CHARS = 35;
constexpr size_t COL_BAR2 = 43;
constexpr size_t COL_LABEL = 45;
constexpr size_t HEADING_WIDTH = 79;
constexpr size_t FILE_CHUNK = 4096;   /* a multiple of the row width */

struct DumpLine {
    char text[LINE_WIDTH + 1];
};

void dump_line_reset(DumpLine &line)
{
    std::memset(line.text, ' ', LINE_WIDTH);
    line.text[LINE_WIDTH] = '\0';
    line.text[COL_BAR1] = '|';
    line.text[COL_BAR2] = '|';
}

void dump_line_offset(DumpLine &line, uint32_t address)
{
    char digits[16];
    std::snprintf(digits, sizeof digits, "%08lx", static_cast<unsigned long>(address));
    std::memcpy(line.text, digits, 8);
    line.text[COL_COLON] = ':';
}

void dump_line_byte(DumpLine &line, unsigned index, uint8_t byte)
{
    static const char hex[] = "0123456789abcdef";
    index %= 8;
    line.text[COL_HEX + 3 * index] = hex[byte >> 4];
    line.text[COL_HEX + 3 * index + 1] = hex[byte & 0x0F];
    line.text[COL_CHARS + index] = (byte >= 0x20 && byte <= 0x7E) ? static_cast<char>(byte) : '.';
}

/* Formats a label into the line from its column, within the line. */
void dump_line_label(DumpLine &line, const char *format, va_list args)
{
    char *at = line.text + COL_LABEL;
    int n = std::vsnprintf(at, LINE_WIDTH + 1 - COL_LABEL, format, args);
    if (n < 0) n = 0;
    size_t written = std::min(static_cast<size_t>(n), LINE_WIDTH - COL_LABEL);
    /* vsnprintf ended the text with a NUL: blank-fill again up to the end so
     * that the trailing-blank trim sees one line. */
    std::memset(at + written, ' ', LINE_WIDTH - COL_LABEL - written);
    line.text[LINE_WIDTH] = '\0';
}

void dump_line_print(DumpFn printer, DumpLine &line)
{
    size_t end = LINE_WIDTH;
    while (end > 0 && line.text[end - 1] == ' ') --end;
    line.text[end] = '\0';
    printer(line.text);
}

void dump_hex_rows(DumpFn printer, uint32_t address, const uint8_t *data, size_t count,
                   const char *format, va_list args)
{
    DumpLine line;
    bool label_pending = format != nullptr;
    dump_line_reset(line);
    for (size_t k = 0; k < count; ++k) {
        uint32_t at = address + static_cast<uint32_t>(k);
        if (k == 0 || at % 8 == 0) dump_line_offset(line, at);
        dump_line_byte(line, at % 8, data[k]);
        if (at % 8 == 7 || k == count - 1) {
            if (label_pending) {
                dump_line_label(line, format, args);
                label_pending = false;
            }
            dump_line_print(printer, line);
            dump_line_reset(line);
        }
    }
}

} // namespace

void tav_dump_heading(DumpFn printer, const char *format, ...)
{
    if (!printer) return;
    char heading[LINE_WIDTH + 1];
    static const char lead[] = "--------  ";
    size_t len = sizeof lead - 1;
    std::memcpy(heading, lead, len);
    if (format) {
        va_list args;
        va_start(args, format);
        int n = std::vsnprintf(heading + len, sizeof heading - len, format, args);
        va_end(args);
        if (n > 0) len = std::min(len + static_cast<size_t>(n), LINE_WIDTH);
    }
    if (len < LINE_WIDTH) heading[len++] = ' ';
    while (len < HEADING_WIDTH) heading[len++] = '-';
    heading[len] = '\0';
    printer("");
    printer(heading);
}

void tav_dump_hex(DumpFn printer, uint32_t address, const void *data, uint16_t count,
                             const char *format, ...)
{
    if (!printer || count == 0 || !data) return;
    va_list args;
    va_start(args, format);
    dump_hex_rows(printer, address, static_cast<const uint8_t *>(data), count, format, args);
    va_end(args);
}

void tav_dump_fields(DumpFn printer, uint32_t base, const uint8_t *data,
                                const DumpField *fields, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        tav_dump_hex(printer, base + fields[i].offset, data + fields[i].offset, fields[i].length,
                     "%s", fields[i].label);
}

void tav_dump_blank(DumpFn printer)
{
    if (printer) printer("");
}

void tav_dump_file(DumpFn printer, FILE *fp, int32_t offset, int32_t length,
                              const char *label)
{
    if (!printer || !fp || offset < 0) return;
    off_t saved = ftello(fp);
    if (saved < 0) return;

    int64_t remaining = length;
    if (length < 0) {
        if (fseeko(fp, 0, SEEK_END) != 0) {
            fseeko(fp, saved, SEEK_SET);
            return;
        }
        remaining = static_cast<int64_t>(ftello(fp)) - offset;
    }
    if (remaining > 0 && fseeko(fp, offset, SEEK_SET) == 0) {
        uint32_t address = static_cast<uint32_t>(offset);
        const char *pending = label ? label : "";
        uint8_t buf[FILE_CHUNK];
        while (remaining > 0) {
            /* Pieces end on row boundaries so that the rows stay aligned. */
            size_t piece = FILE_CHUNK - address % 8;
            if (static_cast<int64_t>(piece) > remaining) piece = static_cast<size_t>(remaining);
            size_t got = std::fread(buf, 1, piece, fp);
            /* The label is printed as text, never taken as a format. */
            if (got > 0)
                tav_dump_hex(printer, address, buf, static_cast<uint16_t>(got), "%s", pending);
            pending = "";
            if (got < piece) break;
            address += static_cast<uint32_t>(got);
            remaining -= static_cast<int64_t>(got);
        }
    }
    fseeko(fp, saved, SEEK_SET);
}

}  // namespace tavrin
