// The VORN text form: a disc held as a text file of sections and
// key = value lines (the syntax is described in textform_reader.cpp).
//
//   [VORN]       heading, always the first line
//   [Track]      Cylinder, Head, DataRate, RecMode, GAP3, Filler, TotalLength
//   [Sector]     one per sector of the track above it, in track order:
//                ID.Cylinder, ID.Head, ID.Sector, ID.PSH, Status1, Status2,
//                Copies, Filler, DataLen, TrailBytes, Offset, Data
//   [Geometry]   the "GEOM" block field by field
//   [DPB]        the "DPB " block field by field
//   [Comment]    the "INFO" block, [Creator] the "CREA" block (Data)
//   [Block]      any other keyed block (Type, Data)
//
// The driver derives from the VORN driver: open parses the text into a
// temporary store, every disc operation is served from the store, and close
// writes the whole text again when the disc was changed.  Numbers are
// written unsigned, so every 16-bit value reads back; data is written in
// braces as hexadecimal rows (each with its characters in a comment), or
// for text blocks of printable ASCII as a quoted text.  A geometry or
// parameter block of another length than its fixed one is written as a
// [Block] so that its bytes survive.
#include "textform.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "textform_reader.h"

namespace {

constexpr char kHeading[] = "[VORN]";
constexpr int kFirstLineMax = 127;
constexpr char kLoadMessage[] = "Parsing text-format VORN file";
constexpr char kSaveMessage[] = "Writing VORN text-format file";
constexpr char kParseError[] = "TXT -> VORN parse error: %s\n";

// Sizes of the blocks written field by field.
constexpr uint16_t kGeometryBlockSize = 15;
constexpr uint16_t kDpbBlockSize = 17;

// Hexadecimal data rows.
constexpr size_t kRowBytes = 16;
constexpr size_t kRowHalf = 8;
constexpr char kRowEnd[] = "\n        ";    // the next row is indented by 8 blanks
constexpr char kHexDigits[] = "0123456789abcdef";

constexpr uint8_t kFirstPrintable = 0x20;
constexpr uint8_t kLastPrintable = 0x7E;

constexpr uint8_t kGcrFirst = 0x10;
constexpr uint8_t kGcrLast = 0x2F;

// Status bits named in comments, in the order they are listed.
struct BitName {
    uint8_t bit;
    const char *name;
};
constexpr uint8_t kSt1Named = 0xB7;
constexpr BitName kSt1Names[] = {
    {0x80, "End_of_Cylinder  "}, {0x20, "CRC_Error  "}, {0x10, "Overrun  "},
    {0x04, "No_Data  "},         {0x02, "Read_Only  "}, {0x01, "Missing_Address_Mark  "},
};
constexpr uint8_t kSt2Named = 0x73;
constexpr BitName kSt2Names[] = {
    {0x40, "Deleted_Data  "}, {0x20, "Data_Error  "}, {0x10, "Wrong_Cylinder  "},
    {0x02, "Bad_Cylinder  "}, {0x01, "Missing_Address_Mark  "},
};

struct ValueLine {
    unsigned value;
    const char *line;
};
constexpr ValueLine kTrackRateLines[] = {
    {TRACK_RATE_SD, "DataRate = SD\n"}, {TRACK_RATE_HD, "DataRate = HD\n"},
    {TRACK_RATE_ED, "DataRate = ED\n"},
};
constexpr char kTrackRateUnknown[] = "DataRate = Unknown\n";
constexpr ValueLine kTrackModeLines[] = {
    {TRACK_MODE_FM, "RecMode = FM\n"},           {TRACK_MODE_MFM, "RecMode = MFM\n"},
    {RECMODE_GCR_MAC, "RecMode = GCR_Mac\n"},    {RECMODE_GCR_PRODOS, "RecMode = GCR_Prodos\n"},
    {RECMODE_GCR_LISA, "RecMode = GCR_Lisa\n"},
};
constexpr char kTrackModeUnknown[] = "RecMode = Unknown\n";
constexpr ValueLine kSidesLines[] = {
    {SIDES_ALT, "Sides = Alt\n"},       {SIDES_OUTBACK, "Sides = OutBack\n"},
    {SIDES_OUTOUT, "Sides = OutOut\n"}, {SIDES_EXTSURFACE, "Sides = ExtSurface\n"},
};
constexpr ValueLine kGeometryRateLines[] = {
    {RATE_HD, "DataRate = HD\n"}, {RATE_DD, "DataRate = DD\n"},
    {RATE_SD, "DataRate = SD\n"}, {RATE_ED, "DataRate = ED\n"},
};
constexpr ValueLine kGeometryModeLines[] = {
    {RECMODE_MFM, "RecMode = MFM\n"},         {RECMODE_FM, "RecMode = FM\n"},
    {RECMODE_GCR_MAC, "RecMode = GCR_MAC\n"}, {RECMODE_GCR_PRODOS, "RecMode = GCR_PRODOS\n"},
    {RECMODE_GCR_LISA, "RecMode = GCR_LISA\n"},
};

template <size_t N>
const char *line_for(const ValueLine (&table)[N], unsigned value)
{
    for (const ValueLine &v : table)
        if (v.value == value) return v.line;
    return nullptr;
}

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};

bool printable(uint8_t c) { return c >= kFirstPrintable && c <= kLastPrintable; }
char shown(uint8_t c) { return printable(c) ? char(c) : '.'; }
bool is_alnum(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int put(FILE *fp, const std::string &s)
{
    return std::fwrite(s.data(), 1, s.size(), fp) == s.size() ? TAV_ERR_NONE : TAV_ERR_SYSTEM;
}

void write_status(FILE *fp, const char *label, uint8_t value, uint8_t named,
                  const BitName *names, size_t count)
{
    std::fprintf(fp, "%s = 0x%02x ", label, value);
    if (value & named) {
        std::fputs(" ; ", fp);
        for (size_t i = 0; i < count; ++i)
            if (value & names[i].bit) std::fputs(names[i].name, fp);
    }
    std::fputc('\n', fp);
}

// The Data line(s) of the block at offset.
int vornt_write_data(BlockStore *store, FILE *fp, uint32_t offset, bool text_allowed)
{
    void *raw = nullptr;
    uint16_t length = 0;
    int err = vstore_get_block_alloc(store, offset, nullptr, &raw, &length);
    if (err) return err;
    std::unique_ptr<void, FreeDeleter> owner(raw);
    const uint8_t *d = static_cast<const uint8_t *>(raw);

    bool text = text_allowed;
    for (uint16_t i = 0; text && i < length; ++i) text = printable(d[i]);
    std::string out;
    if (text) {
        out.reserve(size_t(length) * 2 + 10);
        out += "Data = \"";
        for (uint16_t i = 0; i < length; ++i) {
            if (d[i] == '"' || d[i] == '\\') out += '\\';
            out += char(d[i]);
        }
        out += "\"\n";
        return put(fp, out);
    }

    out.reserve(size_t(length) / kRowBytes * 80 + 100);
    out += "Data = {";
    char chars[kRowBytes];
    for (uint16_t i = 0; i < length; ++i) {
        const size_t col = i % kRowBytes;
        out += kHexDigits[d[i] >> 4];
        out += kHexDigits[d[i] & 0x0F];
        out += ' ';
        if (col == kRowHalf - 1) out += ' ';
        chars[col] = shown(d[i]);
        if (col == kRowBytes - 1) {
            out += "  ; ";
            out.append(chars, kRowBytes);
            out += kRowEnd;
        }
    }
    if (length) {
        // The last row is padded to full width; a length that fills its
        // rows exactly gives a row of blanks with no characters.
        const size_t used = length % kRowBytes;
        for (size_t col = used; col < kRowBytes; ++col) {
            out += "   ";
            if (col == kRowHalf - 1) out += ' ';
        }
        out += "  ; ";
        out.append(chars, used);
        out += kRowEnd;
    }
    out += "}\n";
    return put(fp, out);
}

void vornt_write_type(FILE *fp, const char key[4])
{
    if (is_alnum(key[0]) && is_alnum(key[1]) && is_alnum(key[2]) && is_alnum(key[3])) {
        std::fprintf(fp, "Type = \"%-4.4s\"\n", key);
        return;
    }
    const auto *k = reinterpret_cast<const uint8_t *>(key);
    std::fprintf(fp, "Type = { %02x %02x %02x %02x }  ; %c%c%c%c\n", k[0], k[1], k[2], k[3],
                 shown(k[0]), shown(k[1]), shown(k[2]), shown(k[3]));
}

int vornt_write_track(BlockStore *store, uint16_t cylinder, uint16_t head,
                      const TrackHeader *track, void *context)
{
    FILE *fp = static_cast<FILE *>(context);
    std::fprintf(fp, "[Track]\nCylinder = %u\nHead = %u\n", unsigned(cylinder), unsigned(head));
    const char *rate = line_for(kTrackRateLines, track->rate);
    std::fputs(rate ? rate : kTrackRateUnknown, fp);
    if (const char *mode = line_for(kTrackModeLines, track->mode))
        std::fputs(mode, fp);
    else if (track->mode >= kGcrFirst && track->mode <= kGcrLast)
        std::fprintf(fp, "RecMode = gcr_mac_%d\n", track->mode - kGcrFirst);
    else
        std::fputs(kTrackModeUnknown, fp);
    std::fprintf(fp, "GAP3 = 0x%02x\nFiller = 0x%02x\n", track->gap3, track->filler);
    if (track->total_length) std::fprintf(fp, "TotalLength = 0x%02x\n", track->total_length);
    std::fprintf(fp, "; %u sectors in this track\n\n", unsigned(track->count));

    for (uint16_t i = 0; i < track->count; ++i) {
        const SectorEntry &e = track->sectors[i];
        std::fprintf(fp, "[Sector]\nID.Cylinder = %u\nID.Head = %u\nID.Sector = %u\nID.PSH = %u\n",
                     e.id_cylinder, e.id_head, e.id_sector, e.size_code);
        write_status(fp, "Status1", e.status1, kSt1Named, kSt1Names, std::size(kSt1Names));
        write_status(fp, "Status2", e.status2, kSt2Named, kSt2Names, std::size(kSt2Names));
        std::fprintf(fp, "Copies = %u\nFiller = 0x%02x\nDataLen = %u\n", e.copies, e.filler,
                     unsigned(e.data_length));
        if (e.trailing) std::fprintf(fp, "TrailBytes = %u\n", unsigned(e.trailing));
        if (e.offset_info) std::fprintf(fp, "Offset = %u\n", unsigned(e.offset_info));
        // A sector that claims copies but has no data block reads as its
        // filler; it has no Data line to write.
        if (e.copies && e.data_offset) {
            int err = vornt_write_data(store, fp, e.data_offset, false);
            if (err) return err;
        }
        std::fputc('\n', fp);
    }
    return std::ferror(fp) ? TAV_ERR_SYSTEM : TAV_ERR_NONE;
}

int write_geometry(BlockStore *store, FILE *fp)
{
    DiscGeometry g{};
    int err = vstore_get_geometry(store, &g);
    if (err) return err;
    std::fputs("[Geometry]\n", fp);
    if (const char *sides = line_for(kSidesLines, g.sidedness)) std::fputs(sides, fp);
    std::fprintf(fp, "Cylinders = %u\nHeads = %u\nSectors = %u\nSecBase = %u\nSecSize = %u\n",
                 unsigned(g.cylinders), unsigned(g.heads), unsigned(g.sectors),
                 unsigned(g.secbase), unsigned(g.secsize));
    if (const char *rate = line_for(kGeometryRateLines, g.datarate)) std::fputs(rate, fp);
    std::fprintf(fp, "RWGap = %u\nFmtGap = %u\n", g.rwgap, g.fmtgap);
    const unsigned mode = g.recmode & RECMODE_MASK;
    if (const char *line = line_for(kGeometryModeLines, mode))
        std::fputs(line, fp);
    else if (mode >= kGcrFirst && mode <= kGcrLast)
        std::fprintf(fp, "RecMode=GCR_MAC_%u\n", (mode - kGcrFirst) & 0x1F);
    std::fprintf(fp, "Complement = %c\nMultiTrack = %c\nSkipDeleted = %c\n\n",
                 (g.recmode & RECMODE_COMPLEMENT) ? 'Y' : 'N', g.nomulti ? 'N' : 'Y',
                 g.noskip ? 'N' : 'Y');
    return TAV_ERR_NONE;
}

int write_dpb(BlockStore *store, FILE *fp)
{
    CpmParams p{};
    int err = vstore_get_dpb(store, &p);
    if (err) return err;
    std::fprintf(fp,
                 "[DPB]  ; Parameters for CP/M filesystem\n"
                 "SPT = %5u   ; 128-byte records per track\n"
                 "BSH =  0x%02x   ; Block shift\n"
                 "BLM =  0x%02x   ; Block mask\n"
                 "EXM =  0x%02x   ; Extent mask\n"
                 "DSM = %5u   ; Block count - 1\n"
                 "DRM = %5u   ; Directory entries - 1\n"
                 "AL0 =  0x%02x   ; Directory allocation bitmap\n"
                 "AL1 =  0x%02x   ; Directory allocation bitmap\n"
                 "CKS = %5u   ; Checksum vector size\n"
                 "OFF = %5u   ; Reserved tracks\n"
                 "PSH =  0x%02x   ; Physical sector shift\n"
                 "PHM =  0x%02x   ; Physical sector mask\n\n",
                 unsigned(p.spt), p.bsh, p.blm, p.exm, unsigned(p.dsm), unsigned(p.drm), p.al0,
                 p.al1, unsigned(p.cks), unsigned(p.off), p.psh, p.phm);
    return TAV_ERR_NONE;
}

// One keyed block of the directory as its section.
int write_keyed(BlockStore *store, FILE *fp, const DirEntry &entry)
{
    const char *key = entry.key;
    uint16_t length = 0;
    if (std::memcmp(key, VSTORE_KEY_GEOMETRY, 4) == 0 ||
        std::memcmp(key, VSTORE_KEY_DPB, 4) == 0) {
        int err = vstore_get_block_info(store, entry.offset, nullptr, &length);
        if (err) return err;
    }
    if (std::memcmp(key, VSTORE_KEY_GEOMETRY, 4) == 0 && length == kGeometryBlockSize)
        return write_geometry(store, fp);
    if (std::memcmp(key, VSTORE_KEY_DPB, 4) == 0 && length == kDpbBlockSize)
        return write_dpb(store, fp);

    if (std::memcmp(key, VSTORE_KEY_CREATOR, 4) == 0) {
        std::fputs("[Creator]\n", fp);
    } else if (std::memcmp(key, VSTORE_KEY_COMMENT, 4) == 0) {
        std::fputs("[Comment]\n", fp);
    } else {
        std::fputs("[Block]\n", fp);
        vornt_write_type(fp, key);
    }
    int err = vornt_write_data(store, fp, entry.offset, true);
    if (err) return err;
    std::fputc('\n', fp);
    return TAV_ERR_NONE;
}

int vornt_detect(FILE *fp)
{
    char line[kFirstLineMax + 1];
    if (!std::fgets(line, sizeof line, fp)) return TAV_ERR_DISC_REJECTED;
    return std::strstr(line, kHeading) ? TAV_ERR_NONE : TAV_ERR_DISC_REJECTED;
}

int vornt_load(VornInstance *self, FILE *fp, DumpFn)
{
    const char *message = nullptr;
    int err = vornt_parse(fp, self->store, &message);
    if (err && message) std::fprintf(stderr, kParseError, message);
    return err;
}

int vornt_write_empty(VornInstance *, FILE *fp)
{
    return std::fprintf(fp, "%s\n", kHeading) < 0 ? TAV_ERR_SYSTEM : TAV_ERR_NONE;
}

int vornt_save(VornInstance *self, FILE *fp) { return vornt_write(self->store, fp); }

const VornFormat kTextFormat = {
    &tav_class_vornt, 1, kLoadMessage, kSaveMessage, vornt_detect, vornt_load,
    vornt_write_empty, nullptr, vornt_save,
};

}  // namespace

int vornt_write(BlockStore *store, FILE *fp)
{
    if (!store || !fp) return TAV_ERR_BAD_POINTER;
    StoreStats st{};
    int err = vstore_get_stats(store, &st);
    if (err) return err;
    std::fprintf(fp, "%s\n\n", kHeading);
    std::fprintf(fp, "; %d cylinders, %d heads. Max %d sectors / track\n",
                 int(st.max_cylinder) - int(st.min_cylinder) + 1,
                 int(st.max_head) - int(st.min_head) + 1, int(st.max_sectors));
    std::fprintf(fp, "; sectors numbered 0x%02x - 0x%02x\n", st.min_sector_id, st.max_sector_id);

    err = vstore_foreach_track(store, vornt_write_track, SIDES_ALT, fp);
    if (err) return err;

    StoreDirectory *raw = nullptr;
    err = vstore_dir_dup(store, &raw);
    if (err) return err;
    std::unique_ptr<StoreDirectory, FreeDeleter> dir(raw);
    for (uint16_t i = 0; i < dir->count; ++i) {
        const DirEntry &e = dir->entries[i];
        if (!e.offset || std::memcmp(e.key, VSTORE_TYPE_FREE, 4) == 0 || e.key[0] == 'T')
            continue;
        err = write_keyed(store, fp, e);
        if (err) return err;
    }
    return std::ferror(fp) ? TAV_ERR_SYSTEM : TAV_ERR_NONE;
}

extern "C" int vornt_open(DriverInstance *self, const char *filename, DumpFn dump)
{
    return vorn_derived_open(self, &kTextFormat, filename, dump);
}

extern "C" int vornt_create(DriverInstance *self, const char *filename)
{
    return vorn_derived_create(self, &kTextFormat, filename);
}

extern "C" int vornt_close(DriverInstance *self) { return vorn_derived_close(self, &kTextFormat); }

extern "C" const DriverClass tav_class_vornt = {
    sizeof(VornInstance), &tav_class_vorn, "vornt\0vorntxt\0", "VORN (text form)",
    vornt_open, vornt_create, vornt_close,
    // every disc operation is served by the VORN driver from the store
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};
