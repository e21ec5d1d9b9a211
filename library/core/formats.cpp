/* The 32 built-in disc formats and the lookup of a format by number: the
 * built-in ones are 0 to 31, the user formats of the configuration files
 * follow from 32 (the section read last first). */
#include <cstdint>
#include <iterator>

#include "config_internal.h"
#include "tavrin/errors.h"
#include "tavrin/formats.h"
#include "tavrin/geometry.h"

namespace tavrin {

namespace {

// Holds the built-in formats as a constant table and resolves a format number to its geometry,
// name and description. Numbers inside the table are used as an index; higher ones are followed
// along the linked list built from the configuration files, which is loaded before the lookup. The
// helper here keeps each table row to the ten values that differ between formats and sets the last
// two geometry fields to zero.
constexpr DiscGeometry geo(uint8_t sides, uint16_t cyls, uint16_t heads, uint16_t sectors,
                           uint16_t secbase, uint16_t secsize, uint8_t rate, uint8_t rwgap,
                           uint8_t fmtgap, uint16_t recmode)
{
    return DiscGeometry{sides, cyls, heads, sectors, secbase, secsize, rate,
                        rwgap, fmtgap, recmode, 0, 0};
}

// Short forms that let a table row fit on a line or two.
constexpr uint8_t ALT = SIDES_ALT, OUTBACK = SIDES_OUTBACK, OUTOUT = SIDES_OUTOUT;
constexpr uint8_t SD = RATE_SD, HD = RATE_HD, ED = RATE_ED;
constexpr uint16_t MFM = RECMODE_MFM, FM = RECMODE_FM, GCR = RECMODE_GCR_MAC;

} // namespace

constexpr FormatEntry tav_format_table[TAV_BUILTIN_FORMATS] = {
    /* name, geometry (sides, cylinders, heads, sectors, secbase, secsize, data rate,
     * rwgap, fmtgap, recording mode), description */
    {"pcw180", geo(ALT, 40, 1, 9, 1, 512, SD, 0x2A, 0x52, MFM), "PCW / IBM 180k", nullptr},
    {"cpcsys", geo(ALT, 40, 1, 9, 65, 512, SD, 0x2A, 0x52, MFM), "CPC System", nullptr},
    {"cpcdata", geo(ALT, 40, 1, 9, 193, 512, SD, 0x2A, 0x52, MFM), "CPC Data", nullptr},
    {"pcw720", geo(ALT, 80, 2, 9, 1, 512, SD, 0x2A, 0x52, MFM), "PCW / IBM 720k", nullptr},
    {"pcw1440", geo(ALT, 80, 2, 18, 1, 512, HD, 0x1B, 0x54, MFM), "PcW16 / IBM 1440k ", nullptr},
    {"ibm160", geo(ALT, 40, 1, 8, 1, 512, SD, 0x2A, 0x50, MFM), "IBM 160k (CP/M-86 / DOSPLUS)",
     nullptr},
    {"ibm320", geo(ALT, 40, 2, 8, 1, 512, SD, 0x2A, 0x50, MFM), "IBM 320k (CP/M-86 / DOSPLUS)",
     nullptr},
    {"ibm360", geo(ALT, 40, 2, 9, 1, 512, SD, 0x2A, 0x52, MFM), "IBM 360k (CP/M-86 / DOSPLUS)",
     nullptr},
    {"ibm720", geo(OUTBACK, 80, 2, 9, 1, 512, SD, 0x2A, 0x52, MFM), "IBM 720k (HDXPAND)", nullptr},
    {"ibm1200", geo(OUTBACK, 80, 2, 15, 1, 512, HD, 0x1B, 0x54, MFM), "IBM 1.2M (HDXPAND)",
     nullptr},
    {"ibm1440", geo(OUTBACK, 80, 2, 18, 1, 512, HD, 0x1B, 0x54, MFM), "IBM 1.4M (HDXPAND)",
     nullptr},
    {"acorn160", geo(OUTOUT, 40, 1, 16, 0, 256, SD, 0x12, 0x60, MFM), "Acorn 160k", nullptr},
    {"acorn320", geo(OUTOUT, 80, 1, 16, 0, 256, SD, 0x12, 0x60, MFM), "Acorn 320k", nullptr},
    {"acorn640", geo(OUTOUT, 80, 2, 16, 0, 256, SD, 0x12, 0x60, MFM), "Acorn 640k", nullptr},
    {"acorn800", geo(ALT, 80, 2, 5, 0, 1024, SD, 0x04, 0x05, MFM), "Acorn 800k", nullptr},
    {"acorn1600", geo(ALT, 80, 2, 10, 0, 1024, HD, 0x04, 0x05, MFM), "Acorn 1600k", nullptr},
    {"pcw800", geo(ALT, 80, 2, 10, 1, 512, SD, 0x0C, 0x17, MFM), "PCW 800k", nullptr},
    {"pcw200", geo(ALT, 40, 1, 10, 1, 512, SD, 0x0C, 0x17, MFM), "PCW 200k", nullptr},
    {"bbc100", geo(ALT, 40, 1, 10, 0, 256, SD, 0x2A, 0x50, FM), "BBC 100k", nullptr},
    {"bbc200", geo(ALT, 80, 1, 10, 0, 256, SD, 0x2A, 0x50, FM), "BBC 200k", nullptr},
    {"mbee400", geo(ALT, 40, 1, 10, 0, 512, SD, 0x0C, 0x17, MFM), "Microbee 400k", nullptr},
    {"mgt800", geo(OUTOUT, 80, 2, 10, 1, 512, SD, 0x0C, 0x17, MFM), "MGT 800k", nullptr},
    {"trdos640", geo(ALT, 80, 2, 16, 1, 256, SD, 0x12, 0x60, MFM), "TR-DOS 640k", nullptr},
    {"ampro200", geo(ALT, 40, 1, 10, 1, 512, SD, 0x0C, 0x17, MFM), "Ampro 40 track single-sided",
     nullptr},
    {"ampro400d", geo(ALT, 40, 2, 10, 17, 512, SD, 0x0C, 0x17, MFM),
     "Ampro 40 track double-sided", nullptr},
    {"ampro400s", geo(ALT, 80, 1, 5, 1, 1024, SD, 0x04, 0x05, MFM), "Ampro 80 track single-sided",
     nullptr},
    {"ampro800", geo(ALT, 80, 2, 5, 17, 1024, SD, 0x04, 0x05, MFM), "Ampro 80 track double-sided",
     nullptr},
    {"pcw1200", geo(ALT, 80, 2, 15, 1, 512, HD, 0x1B, 0x54, MFM), "PcW16 / IBM 1200k ", nullptr},
    {"mac400", geo(ALT, 80, 1, 12, 1, 512, SD, 0x0C, 0x17, GCR), "Macintosh GCR 400k", nullptr},
    {"mac800", geo(ALT, 80, 2, 12, 1, 512, SD, 0x0C, 0x17, GCR), "Macintosh GCR 800k", nullptr},
    {"myz80", geo(ALT, 64, 1, 128, 0, 1024, ED, 0x2A, 0x52, MFM), "MYZ80 8Mb", nullptr},
    {"pcpm320", geo(OUTBACK, 40, 2, 8, 1, 512, SD, 0x2A, 0x50, MFM),
     "IBM 320k (CP/M-86 / DOSPLUS)", nullptr},
};

namespace {

// Every format number names its row: a row moved in the table, or a number
// changed in the header, stops the build.
struct NumberedName {
    int number;
    const char *name;
};

constexpr NumberedName kNumberedNames[] = {
    {FMT_PCW180, "pcw180"}, {FMT_CPCSYS, "cpcsys"}, {FMT_CPCDATA, "cpcdata"},
    {FMT_PCW720, "pcw720"}, {FMT_PCW1440, "pcw1440"}, {FMT_IBM160, "ibm160"},
    {FMT_IBM320, "ibm320"}, {FMT_IBM360, "ibm360"}, {FMT_IBM720, "ibm720"},
    {FMT_IBM1200, "ibm1200"}, {FMT_IBM1440, "ibm1440"}, {FMT_ACORN160, "acorn160"},
    {FMT_ACORN320, "acorn320"}, {FMT_ACORN640, "acorn640"}, {FMT_ACORN800, "acorn800"},
    {FMT_ACORN1600, "acorn1600"}, {FMT_PCW800, "pcw800"}, {FMT_PCW200, "pcw200"},
    {FMT_BBC100, "bbc100"}, {FMT_BBC200, "bbc200"}, {FMT_MBEE400, "mbee400"},
    {FMT_MGT800, "mgt800"}, {FMT_TRDOS640, "trdos640"}, {FMT_AMPRO200, "ampro200"},
    {FMT_AMPRO400D, "ampro400d"}, {FMT_AMPRO400S, "ampro400s"}, {FMT_AMPRO800, "ampro800"},
    {FMT_PCW1200, "pcw1200"}, {FMT_MAC400, "mac400"}, {FMT_MAC800, "mac800"}, {FMT_MYZ80, "myz80"},
    {FMT_PCPM320, "pcpm320"},
};

constexpr bool same_text(const char *a, const char *b)
{
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

constexpr bool every_number_names_its_row()
{
    bool seen[TAV_BUILTIN_FORMATS] = {};
    for (const NumberedName &n : kNumberedNames) {
        if (n.number < 0 || n.number >= TAV_BUILTIN_FORMATS || seen[n.number]) return false;
        seen[n.number] = true;
        if (!same_text(tav_format_table[n.number].name, n.name)) return false;
    }
    return std::size(kNumberedNames) == TAV_BUILTIN_FORMATS;
}

static_assert(every_number_names_its_row(), "a built-in format number does not name its row");

} // namespace

extern "C" TAV_EXPORT int tav_get_format(int number, DiscGeometry *g, const char **name, const char **desc)
{
    cfg_load();
    const int id = static_cast<int8_t>(number);
    const FormatEntry *entry = nullptr;
    if (id >= 0 && id < TAV_BUILTIN_FORMATS) {
        entry = &tav_format_table[id];
    } else if (id >= TAV_BUILTIN_FORMATS) {
        entry = tavrin::cfg_user_formats();
        for (int steps = id - TAV_BUILTIN_FORMATS; entry && steps > 0; --steps)
            entry = entry->next;
    }
    if (!entry) return TAV_ERR_BAD_FORMAT;
    if (g) *g = entry->geometry;
    if (name) *name = entry->name;
    if (desc) *desc = entry->desc;
    return TAV_ERR_NONE;
}

}  // namespace tavrin
