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

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "store_internal.h"
#include "textform_reader.h"
#include "tavrin/boundary.h"
#include "tavrin/helpers.h"

namespace tavrin {

namespace {

using tavrin::store::kDpbBlockSize;
using tavrin::store::kGeometryBlockSize;

constexpr char kHeading[] = "[VORN]";
constexpr int kFirstLineMax = 127;
constexpr char kLoadMessage[] = "Parsing text-format VORN file";
constexpr char kSaveMessage[] = "Writing VORN text-format file";
constexpr char kParseError[] = "TXT -> VORN parse error: %s\n";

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

bool printable(uint8_t c) { return c >= kFirstPrintable && c <= kLastPrintable; }
char shown(uint8_t c) { return printable(c) ? char(c) : '.'; }
bool is_alnum(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The text is built in a 64 KB buffer of the writer's own and handed to the
// stream a whole buffer at a time, so that writing costs the same whatever
// buffer the stream has.  Once a write fails nothing more is written and
// the failure is reported at the next check.
class TextOut {
public:
    explicit TextOut(FILE *fp) : fp_(fp), buf_(new (std::nothrow) char[kChunk]) {}
    bool usable() const { return buf_ != nullptr; }

    // Room for n bytes (at most one buffer), written from the pointer
    // returned and ended by commit().
    char *room(size_t n)
    {
        if (n > kChunk - len_) flush();
        return buf_.get() + len_;
    }
    void commit(const char *end) { len_ = size_t(end - buf_.get()); }

    void put(const char *s, size_t n)
    {
        while (n) {
            if (len_ == kChunk) flush();
            const size_t k = std::min(n, kChunk - len_);
            std::memcpy(buf_.get() + len_, s, k);
            len_ += k;
            s += k;
            n -= k;
        }
    }
    void put(std::string_view s) { put(s.data(), s.size()); }
    void put(char c)
    {
        if (len_ == kChunk) flush();
        buf_[len_++] = c;
    }
    // "%u"
    void dec(unsigned v)
    {
        char digits[12];
        char *e = digits + sizeof digits, *p = e;
        do {
            *--p = char('0' + v % 10);
            v /= 10;
        } while (v);
        put(p, size_t(e - p));
    }
    // "%02x"
    void hex2(unsigned v)
    {
        char digits[8];
        char *e = digits + sizeof digits, *p = e;
        do {
            *--p = kHexDigits[v & 0x0F];
            v >>= 4;
        } while (v);
        if (e - p < 2) *--p = '0';
        put(p, size_t(e - p));
    }
    // The sections written seldom are formatted by the standard library.
    __attribute__((format(printf, 2, 3))) void print(const char *format, ...)
    {
        char line[512];
        va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(line, sizeof line, format, args);
        va_end(args);
        if (n > 0) put(line, std::min(size_t(n), sizeof line - 1));
    }
    // Hands everything written so far to the stream; the writer's result.
    int finish()
    {
        flush();
        return failed_ || std::ferror(fp_) ? TAV_ERR_SYSTEM : TAV_ERR_NONE;
    }
    bool failed() const { return failed_; }

private:
    static constexpr size_t kChunk = 64 * 1024;
    void flush()
    {
        if (!failed_ && tavrin::write_exact(fp_, buf_.get(), len_)) failed_ = true;
        len_ = 0;
    }
    FILE *fp_;
    std::unique_ptr<char[]> buf_;
    size_t len_ = 0;
    bool failed_ = false;
};

// "xx " for every byte value.
struct HexCells {
    char cell[256][3];
};
constexpr HexCells make_hex_cells()
{
    HexCells t{};
    for (int b = 0; b < 256; ++b) {
        t.cell[b][0] = kHexDigits[b >> 4];
        t.cell[b][1] = kHexDigits[b & 0x0F];
        t.cell[b][2] = ' ';
    }
    return t;
}
constexpr HexCells kHexCells = make_hex_cells();

void write_status(TextOut &out, std::string_view label, uint8_t value, uint8_t named,
                  const BitName *names, size_t count)
{
    out.put(label);
    out.put(" = 0x");
    out.hex2(value);
    out.put(' ');
    if (value & named) {
        out.put(" ; ");
        for (size_t i = 0; i < count; ++i)
            if (value & names[i].bit) out.put(std::string_view(names[i].name));
    }
    out.put('\n');
}

// One row of hexadecimal data: 16 cells (a blank more after the 8th),
// then the characters in a comment and the indent of the next row.  A
// short row is padded with blanks to full width.
void write_row(TextOut &out, const uint8_t *d, size_t n)
{
    constexpr size_t kRowMax = kRowBytes * 3 + 1 + 4 + kRowBytes + sizeof kRowEnd - 1;
    char *o = out.room(kRowMax);
    for (size_t col = 0; col < kRowBytes; ++col) {
        if (col < n) std::memcpy(o, kHexCells.cell[d[col]], 3);
        else std::memcpy(o, "   ", 3);
        o += 3;
        if (col == kRowHalf - 1) *o++ = ' ';
    }
    std::memcpy(o, "  ; ", 4);
    o += 4;
    for (size_t col = 0; col < n; ++col) *o++ = shown(d[col]);
    std::memcpy(o, kRowEnd, sizeof kRowEnd - 1);
    o += sizeof kRowEnd - 1;
    out.commit(o);
}

// The Data line(s) of the block at offset.
int vornt_write_data(BlockStore *store, TextOut &out, uint32_t offset, bool text_allowed)
{
    void *raw = nullptr;
    uint16_t length = 0;
    int err = vstore_get_block_alloc(store, offset, nullptr, &raw, &length);
    if (err) return err;
    tavrin::MallocPtr<void> owner(raw);
    const uint8_t *d = static_cast<const uint8_t *>(raw);

    bool text = text_allowed;
    for (uint16_t i = 0; text && i < length; ++i) text = printable(d[i]);
    if (text) {
        out.put("Data = \"");
        size_t run = 0;
        for (size_t i = 0; i < length; ++i) {
            if (d[i] != '"' && d[i] != '\\') continue;
            out.put(reinterpret_cast<const char *>(d) + run, i - run);
            out.put('\\');
            run = i;
        }
        out.put(reinterpret_cast<const char *>(d) + run, length - run);
        out.put("\"\n");
        return TAV_ERR_NONE;
    }

    out.put("Data = {");
    size_t at = 0;
    for (; at + kRowBytes <= length; at += kRowBytes) write_row(out, d + at, kRowBytes);
    // The last row is padded to full width; a length that fills its rows
    // exactly gives a row of blanks with no characters.
    if (length) write_row(out, d + at, length - at);
    out.put("}\n");
    return TAV_ERR_NONE;
}

void vornt_write_type(TextOut &out, const char key[4])
{
    if (is_alnum(key[0]) && is_alnum(key[1]) && is_alnum(key[2]) && is_alnum(key[3])) {
        out.print("Type = \"%-4.4s\"\n", key);
        return;
    }
    const auto *k = reinterpret_cast<const uint8_t *>(key);
    out.print("Type = { %02x %02x %02x %02x }  ; %c%c%c%c\n", k[0], k[1], k[2], k[3],
              shown(k[0]), shown(k[1]), shown(k[2]), shown(k[3]));
}

// A line "Name = value\n" with a decimal value.
void dec_line(TextOut &out, std::string_view name, unsigned value)
{
    out.put(name);
    out.dec(value);
    out.put('\n');
}

// A line "Name = 0xvv\n" with a hexadecimal value of at least two digits.
void hex_line(TextOut &out, std::string_view name, unsigned value)
{
    out.put(name);
    out.hex2(value);
    out.put('\n');
}

int vornt_write_track(BlockStore *store, uint16_t cylinder, uint16_t head,
                      const TrackHeader *track, void *context)
{
    TextOut &out = *static_cast<TextOut *>(context);
    out.put("[Track]\n");
    dec_line(out, "Cylinder = ", cylinder);
    dec_line(out, "Head = ", head);
    const char *rate = line_for(kTrackRateLines, track->rate);
    out.put(std::string_view(rate ? rate : kTrackRateUnknown));
    if (const char *mode = line_for(kTrackModeLines, track->mode))
        out.put(std::string_view(mode));
    else if (track->mode >= kGcrFirst && track->mode <= kGcrLast)
        dec_line(out, "RecMode = gcr_mac_", unsigned(track->mode - kGcrFirst));
    else
        out.put(std::string_view(kTrackModeUnknown));
    hex_line(out, "GAP3 = 0x", track->gap3);
    hex_line(out, "Filler = 0x", track->filler);
    if (track->total_length) hex_line(out, "TotalLength = 0x", track->total_length);
    if (track->rate_kbps) dec_line(out, "DataRateKbps = ", track->rate_kbps);
    out.put("; ");
    out.dec(track->count);
    out.put(" sectors in this track\n\n");

    for (uint16_t i = 0; i < track->count; ++i) {
        const SectorEntry &e = track->sectors[i];
        out.put("[Sector]\n");
        dec_line(out, "ID.Cylinder = ", e.id_cylinder);
        dec_line(out, "ID.Head = ", e.id_head);
        dec_line(out, "ID.Sector = ", e.id_sector);
        dec_line(out, "ID.PSH = ", e.size_code);
        write_status(out, "Status1", e.status1, kSt1Named, kSt1Names, std::size(kSt1Names));
        write_status(out, "Status2", e.status2, kSt2Named, kSt2Names, std::size(kSt2Names));
        dec_line(out, "Copies = ", e.copies);
        hex_line(out, "Filler = 0x", e.filler);
        dec_line(out, "DataLen = ", e.data_length);
        if (e.trailing) dec_line(out, "TrailBytes = ", e.trailing);
        if (e.offset_info) dec_line(out, "Offset = ", e.offset_info);
        // A sector that claims copies but has no data block reads as its
        // filler; it has no Data line to write.
        if (e.copies && e.data_offset) {
            int err = vornt_write_data(store, out, e.data_offset, false);
            if (err) return err;
        }
        out.put('\n');
    }
    return out.failed() ? TAV_ERR_SYSTEM : TAV_ERR_NONE;
}

int write_geometry(BlockStore *store, TextOut &out)
{
    DiscGeometry g{};
    int err = vstore_get_geometry(store, &g);
    if (err) return err;
    out.put("[Geometry]\n");
    if (const char *sides = line_for(kSidesLines, g.sidedness)) out.put(std::string_view(sides));
    out.print("Cylinders = %u\nHeads = %u\nSectors = %u\nSecBase = %u\nSecSize = %u\n",
              unsigned(g.cylinders), unsigned(g.heads), unsigned(g.sectors), unsigned(g.secbase),
              unsigned(g.secsize));
    if (const char *rate = line_for(kGeometryRateLines, g.datarate)) out.put(std::string_view(rate));
    out.print("RWGap = %u\nFmtGap = %u\n", g.rwgap, g.fmtgap);
    const unsigned mode = g.recmode & RECMODE_MASK;
    if (const char *line = line_for(kGeometryModeLines, mode))
        out.put(std::string_view(line));
    else if (mode >= kGcrFirst && mode <= kGcrLast)
        out.print("RecMode=GCR_MAC_%u\n", (mode - kGcrFirst) & 0x1F);
    out.print("Complement = %c\nMultiTrack = %c\nSkipDeleted = %c\n\n",
              (g.recmode & RECMODE_COMPLEMENT) ? 'Y' : 'N', g.nomulti ? 'N' : 'Y',
              g.noskip ? 'N' : 'Y');
    return TAV_ERR_NONE;
}

int write_dpb(BlockStore *store, TextOut &out)
{
    CpmParams p{};
    int err = vstore_get_dpb(store, &p);
    if (err) return err;
    out.print("[DPB]  ; Parameters for CP/M filesystem\n"
              "SPT = %5u   ; 128-byte records per track\n"
              "BSH =  0x%02x   ; Block shift\n"
              "BLM =  0x%02x   ; Block mask\n"
              "EXM =  0x%02x   ; Extent mask\n"
              "DSM = %5u   ; Block count - 1\n",
              unsigned(p.spt), p.bsh, p.blm, p.exm, unsigned(p.dsm));
    out.print("DRM = %5u   ; Directory entries - 1\n"
              "AL0 =  0x%02x   ; Directory allocation bitmap\n"
              "AL1 =  0x%02x   ; Directory allocation bitmap\n"
              "CKS = %5u   ; Checksum vector size\n"
              "OFF = %5u   ; Reserved tracks\n"
              "PSH =  0x%02x   ; Physical sector shift\n"
              "PHM =  0x%02x   ; Physical sector mask\n\n",
              unsigned(p.drm), p.al0, p.al1, unsigned(p.cks), unsigned(p.off), p.psh, p.phm);
    return TAV_ERR_NONE;
}

// One keyed block of the directory as its section.
int write_keyed(BlockStore *store, TextOut &out, const DirEntry &entry)
{
    const char *key = entry.key;
    uint16_t length = 0;
    if (std::memcmp(key, VSTORE_KEY_GEOMETRY, 4) == 0 ||
        std::memcmp(key, VSTORE_KEY_DPB, 4) == 0) {
        int err = vstore_get_block_info(store, entry.offset, nullptr, &length);
        if (err) return err;
    }
    if (std::memcmp(key, VSTORE_KEY_GEOMETRY, 4) == 0 && length == kGeometryBlockSize)
        return write_geometry(store, out);
    if (std::memcmp(key, VSTORE_KEY_DPB, 4) == 0 && length == kDpbBlockSize)
        return write_dpb(store, out);

    if (std::memcmp(key, VSTORE_KEY_CREATOR, 4) == 0) {
        out.put("[Creator]\n");
    } else if (std::memcmp(key, VSTORE_KEY_COMMENT, 4) == 0) {
        out.put("[Comment]\n");
    } else {
        out.put("[Block]\n");
        vornt_write_type(out, key);
    }
    int err = vornt_write_data(store, out, entry.offset, true);
    if (err) return err;
    out.put('\n');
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
    if (err && message) tav_message(kParseError, message);
    return err;
}

int vornt_write_empty(VornInstance *, FILE *fp)
{
    return std::fprintf(fp, "%s\n", kHeading) < 0 ? TAV_ERR_SYSTEM : TAV_ERR_NONE;
}

int vornt_save(VornInstance *self, FILE *fp) { return vornt_write(self->store, fp); }

const VornFormat kTextFormat = {
    .cls = &tav_class_vornt,
    .flags = VORN_FORMAT_TEXT,
    .load_message = kLoadMessage,
    .save_message = kSaveMessage,
    .detect = vornt_detect,
    .load = vornt_load,
    .write_empty = vornt_write_empty,
    .save = vornt_save,
};

}  // namespace

int vornt_write(BlockStore *store, FILE *fp)
{
    if (!store || !fp) return TAV_ERR_BAD_POINTER;
    StoreStats st{};
    int err = vstore_get_stats(store, &st);
    if (err) return err;
    TextOut out(fp);
    if (!out.usable()) return TAV_ERR_OUT_OF_MEMORY;
    out.print("%s\n\n", kHeading);
    out.print("; %d cylinders, %d heads. Max %d sectors / track\n",
              int(st.max_cylinder) - int(st.min_cylinder) + 1,
              int(st.max_head) - int(st.min_head) + 1, int(st.max_sectors));
    out.print("; sectors numbered 0x%02x - 0x%02x\n", st.min_sector_id, st.max_sector_id);

    err = vstore_foreach_track(store, vornt_write_track, SIDES_ALT, &out);
    if (err) return err;

    StoreDirectory *raw = nullptr;
    err = vstore_dir_dup(store, &raw);
    if (err) return err;
    tavrin::MallocPtr<StoreDirectory> dir(raw);
    for (uint16_t i = 0; i < dir->count; ++i) {
        const DirEntry &e = dir->entries[i];
        if (!e.offset || std::memcmp(e.key, VSTORE_TYPE_FREE, 4) == 0 || e.key[0] == 'T')
            continue;
        err = write_keyed(store, out, e);
        if (err) return err;
    }
    return out.finish();
}

const DriverClass tav_class_vornt = {
    .inst_size = tav_instance_size<VornInstance>(),
    .parent = &tav_class_vorn,
    .names = "vornt\0vorntxt\0",
    .desc = "VORN (text form)",
    .open = vorn_derived_open_slot<kTextFormat>,
    .create = vorn_derived_create_slot<kTextFormat>,
    .close = vorn_derived_close_slot<kTextFormat>,
    // the disc operations are the VORN driver's, served from the store
};

}  // namespace tavrin
