// IMD image files.
//
//   signature line  "IMD ..." up to and including the first LF or 0x1A
//   comment         only when the line ended with LF: code page 437 text up
//                   to a 0x1A byte, which ends it and must be there
//   track records   one after another to the end of the file:
//     0 mode (data rate and recording mode)   1 physical cylinder
//     2 physical head in bits 0-5; bit 7: cylinder map follows,
//       bit 6: head map follows
//     3 sector count n   4 size code N (128 << N bytes; 0xFF: length table)
//     then n bytes of ID sector numbers, n bytes of ID cylinders (bit 7),
//     n bytes of ID heads (bit 6), 2n bytes of little-endian sector lengths
//     (N = 0xFF), and n sector records: a status byte, then the sector's
//     bytes (odd status), one fill byte (even status) or nothing (status 0).
//     Status 1/2 normal, 3/4 deleted data, 5/6 data error, 7/8 both.
//
// Every byte after the comment belongs to a track record: a record cut short
// (its head included), a second record for a track already loaded or an
// unknown status makes the file corrupt (past the signature it is a damaged
// IMD file, not a raw disc for detection to try next).  A track whose
// rate or recording mode the store does not know is written with those of
// the disc's stored geometry (else as double density MFM).  IMD holds one
// copy of each sector and no trailing bytes: the writer writes copy 0 at the
// sector's data length.
#include "imd.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "tavrin/boundary.h"
#include "tavrin/codepage.h"
#include "tavrin/helpers.h"
#include "tavrin/store/limits.h"
#include "tavrin/tavrin.h"

namespace tavrin {

namespace {

constexpr char kSignature[] = "IMD ";
constexpr size_t kSignatureLength = 4;
constexpr int kLineFeed = 0x0A;
constexpr int kEndOfText = 0x1A;
// Longest signature line and comment (terminator included) that is read.
constexpr uint32_t kMaxText = 0xFFFF;
// Largest comment the store's comment block can hold, NUL included.
constexpr int kMaxCommentUtf8 = 0x10000;
constexpr char kLineFormat[] = "IMD Tavrin %s: %02d/%02d/%04d %02d:%02d:%02d\r\n";

// Track record head.
constexpr size_t kRecMode = 0;
constexpr size_t kRecCylinder = 1;
constexpr size_t kRecHead = 2;
constexpr size_t kRecCount = 3;
constexpr size_t kRecSize = 4;
constexpr size_t kRecHeadLength = 5;
constexpr uint8_t kHeadBits = 0x3F;
constexpr uint8_t kCylinderMapFlag = 0x80;
constexpr uint8_t kHeadMapFlag = 0x40;
constexpr uint8_t kSizeTable = 0xFF;

// What a record can hold.
constexpr uint16_t kMaxCylinder = 255;
constexpr uint16_t kMaxHead = 63;
constexpr uint16_t kMaxSectors = 255;

// Sector status bytes and the stored status bits they stand for.
constexpr uint8_t kStatusNoData = 0;
constexpr uint8_t kStatusLast = 8;
constexpr uint8_t kSt1NoData = 0x04;
// ST2 bits of odd statuses 1, 3, 5, 7: none, deleted, data error, both.
constexpr uint8_t kStatusSt2[] = {0x00, 0x40, 0x20, 0x60};
constexpr uint8_t kSt2Marks = 0x60;
constexpr uint8_t kDataError = 0x20;   // in ST1 (CRC error) and in ST2 (data field)
constexpr uint8_t kLoadFiller = 0xF6;
constexpr uint8_t kTrackFiller = 0xE5;

// Mode byte -> track rate, recording mode and the rate in kbit/s, which
// the store keeps so that 300 and 250 kbit/s (both TRACK_RATE_SD) are
// written back as they were read; modes past the table are unknown.
struct ModeEntry {
    uint8_t rate;
    uint8_t mode;
    uint16_t kbps;
};
constexpr ModeEntry kModes[] = {
    {TRACK_RATE_HD, TRACK_MODE_FM, 500},        {TRACK_RATE_SD, TRACK_MODE_FM, 300},
    {TRACK_RATE_SD, TRACK_MODE_FM, 250},        {TRACK_RATE_HD, TRACK_MODE_MFM, 500},
    {TRACK_RATE_SD, TRACK_MODE_MFM, 300},       {TRACK_RATE_SD, TRACK_MODE_MFM, 250},
    {TRACK_RATE_ED, TRACK_MODE_FM, 1000},       {TRACK_RATE_UNKNOWN, TRACK_MODE_UNKNOWN, 0},
    {TRACK_RATE_UNKNOWN, TRACK_MODE_UNKNOWN, 0}, {TRACK_RATE_ED, TRACK_MODE_MFM, 1000},
};
constexpr size_t kModeCount = sizeof kModes / sizeof kModes[0];
// Mode bytes chosen on write: [FM?][rate class], rate class 0 SD/DD at
// 300 kbit/s, 1 SD/DD at 250 kbit/s, 2 HD, 3 ED.  An SD/DD track whose
// rate in kbit/s is not known is taken at 300 with more than 10 sectors,
// else at 250.
constexpr uint8_t kWriteModes[2][4] = {{4, 5, 3, 9}, {1, 2, 0, 6}};
constexpr uint16_t kFewSectors = 10;
constexpr uint16_t kKbps300 = 300;
constexpr uint16_t kKbps250 = 250;

using TrackPtr = tavrin::MallocPtr<TrackHeader>;
using TextPtr = tavrin::MallocPtr<char>;
using tavrin::read_exact;
using tavrin::ReportScope;
using tavrin::write_exact;

// Reads bytes up to and including the first one equal to t1 or t2, at most
// limit of them.  found tells whether a terminator ended the text.
void read_until(FILE *fp, int t1, int t2, uint32_t limit, std::vector<uint8_t> &out, bool &found)
{
    out.clear();
    found = false;
    while (out.size() < limit) {
        int c = std::getc(fp);
        if (c == EOF) return;
        out.push_back(static_cast<uint8_t>(c));
        if (c == t1 || c == t2) {
            found = true;
            return;
        }
    }
}

// The rate and recording mode a track is written with: its own, or where
// the store does not know them, those of the disc's stored geometry.
struct TrackKind {
    uint8_t rate = TRACK_RATE_UNKNOWN;
    uint8_t mode = TRACK_MODE_UNKNOWN;
};

TrackKind kind_of_geometry(BlockStore *store)
{
    DiscGeometry g{};
    TrackKind k;
    if (vstore_get_geometry(store, &g) != TAV_ERR_NONE || !g.cylinders || !g.heads ||
        !g.sectors || !g.secsize)
        return k;   // no geometry stored
    k.rate = g.datarate == RATE_HD   ? TRACK_RATE_HD
             : g.datarate == RATE_ED ? TRACK_RATE_ED
                                     : TRACK_RATE_SD;
    k.mode = (g.recmode & RECMODE_MASK) == RECMODE_FM ? TRACK_MODE_FM : TRACK_MODE_MFM;
    return k;
}

uint8_t mode_byte(const TrackHeader *t, const TrackKind &disc)
{
    const uint8_t rate = t->rate == TRACK_RATE_UNKNOWN ? disc.rate : t->rate;
    const uint8_t mode = t->mode == TRACK_MODE_UNKNOWN ? disc.mode : t->mode;
    const int fm = mode == TRACK_MODE_FM ? 1 : 0;
    int rate_class;
    if (rate == TRACK_RATE_HD)
        rate_class = 2;
    else if (rate == TRACK_RATE_ED)
        rate_class = 3;
    else if (t->rate_kbps == kKbps300)
        rate_class = 0;
    else if (t->rate_kbps == kKbps250)
        rate_class = 1;
    else
        rate_class = t->count > kFewSectors ? 0 : 1;
    return kWriteModes[fm][rate_class];
}

int imd_detect(FILE *fp)
{
    char sig[kSignatureLength];
    if (std::fread(sig, 1, kSignatureLength, fp) != kSignatureLength ||
        std::memcmp(sig, kSignature, kSignatureLength) != 0)
        return TAV_ERR_DISC_REJECTED;
    return TAV_ERR_NONE;
}

int imd_load_record(long track_no, VornInstance *vi, FILE *fp, DumpFn dump, off_t start);

// Loads one track record at the current position; a record that the file
// ends inside is damage, reported with its offset.
int imd_load_track(long track_no, VornInstance *vi, FILE *fp, DumpFn dump)
{
    const off_t start = ftello(fp);
    if (start < 0) return TAV_ERR_SYSTEM;
    int err = imd_load_record(track_no, vi, fp, dump, start);
    if (err == TAV_ERR_OVERRUN) {
        tav_message("%s: IMD file ends inside the track record at offset %lld\n", vi->filename,
                    static_cast<long long>(start));
        return TAV_ERR_IMAGE_CORRUPT;
    }
    return err;
}

// The record itself: TAV_ERR_OVERRUN when the file ends inside it.
int imd_load_record(long track_no, VornInstance *vi, FILE *fp, DumpFn dump, off_t start)
{
    uint8_t rec[kRecHeadLength];
    int err = read_exact(fp, rec, kRecHeadLength, TAV_ERR_OVERRUN);
    if (err) return err;
    uint32_t addr = static_cast<uint32_t>(start);

    const uint8_t cylinder = rec[kRecCylinder];
    const uint8_t head_byte = rec[kRecHead];
    const uint8_t head = head_byte & kHeadBits;
    const uint8_t count = rec[kRecCount];
    const uint8_t size_code = rec[kRecSize];

    tav_dump_blank(dump);
    tav_dump_heading(dump, "Header for track %ld", track_no);
    tav_dump_hex(dump, addr + kRecMode, &rec[kRecMode], 1, "Recording mode");
    tav_dump_hex(dump, addr + kRecCylinder, &rec[kRecCylinder], 1, "Cylinder = %d", cylinder);
    tav_dump_hex(dump, addr + kRecHead, &rec[kRecHead], 1, "Head = %d", head_byte);
    tav_dump_hex(dump, addr + kRecCount, &rec[kRecCount], 1, "Sectors = %d", count);
    tav_dump_hex(dump, addr + kRecSize, &rec[kRecSize], 1, "Sector size = %d",
                 size_code == kSizeTable ? -1 : static_cast<int>(tav_psh_to_size(size_code)));
    addr += kRecHeadLength;
    if (vstore_has_track(vi->store, cylinder, head)) {
        tav_message("%s: IMD track record at offset %lld is a second one for cylinder %u "
                    "head %u\n",
                    vi->filename, static_cast<long long>(start), cylinder, head);
        return TAV_ERR_IMAGE_CORRUPT;
    }

    TrackPtr track(vstore_alloc_track_header(count));
    if (!track) return TAV_ERR_OUT_OF_MEMORY;
    const uint8_t mode = rec[kRecMode];
    track->rate = mode < kModeCount ? kModes[mode].rate : TRACK_RATE_UNKNOWN;
    track->mode = mode < kModeCount ? kModes[mode].mode : TRACK_MODE_UNKNOWN;
    track->rate_kbps = mode < kModeCount ? kModes[mode].kbps : 0;
    track->gap3 = vstore_format_gap3(count);
    track->filler = kTrackFiller;
    for (uint16_t i = 0; i < count; ++i) {
        SectorEntry &e = track->sectors[i];
        e.id_cylinder = cylinder;
        e.id_head = head;
        e.size_code = size_code;
        e.data_length = tav_psh_to_size(size_code);
    }

    std::vector<uint8_t> map(count);
    if ((err = read_exact(fp, map.data(), count, TAV_ERR_OVERRUN))) return err;
    tav_dump_hex(dump, addr, map.data(), count, "Sector IDs");
    addr += count;
    for (uint16_t i = 0; i < count; ++i) track->sectors[i].id_sector = map[i];
    if (head_byte & kCylinderMapFlag) {
        if ((err = read_exact(fp, map.data(), count, TAV_ERR_OVERRUN))) return err;
        tav_dump_hex(dump, addr, map.data(), count, "Sector cylinder map");
        addr += count;
        for (uint16_t i = 0; i < count; ++i) track->sectors[i].id_cylinder = map[i];
    }
    if (head_byte & kHeadMapFlag) {
        if ((err = read_exact(fp, map.data(), count, TAV_ERR_OVERRUN))) return err;
        tav_dump_hex(dump, addr, map.data(), count, "Sector head map");
        addr += count;
        for (uint16_t i = 0; i < count; ++i) track->sectors[i].id_head = map[i];
    }
    if (size_code == kSizeTable) {
        std::vector<uint8_t> lengths(2u * count);
        if ((err = read_exact(fp, lengths.data(), lengths.size(), TAV_ERR_OVERRUN))) return err;
        tav_dump_hex(dump, addr, lengths.data(), static_cast<uint16_t>(lengths.size()),
                     "Sector lengths");
        addr += static_cast<uint32_t>(lengths.size());
        for (uint16_t i = 0; i < count; ++i) {
            SectorEntry &e = track->sectors[i];
            e.data_length = vstore_get_le16(&lengths[2u * i]);
            e.size_code = tav_size_to_psh(e.data_length);
        }
    }

    std::vector<uint8_t> data;
    for (uint16_t i = 0; i < count; ++i) {
        SectorEntry &e = track->sectors[i];
        uint8_t status;
        if ((err = read_exact(fp, &status, 1, TAV_ERR_OVERRUN))) return err;
        tav_dump_hex(dump, addr, &status, 1, "Sector %d status", i);
        addr += 1;
        if (status > kStatusLast) {
            // Past the signature: a damaged IMD file, not some other format.
            tav_message("Unsupported IMD status 0x%02x\n", status);
            return TAV_ERR_IMAGE_CORRUPT;
        }
        e.filler = kLoadFiller;
        if (status == kStatusNoData) {
            e.status1 |= kSt1NoData;
            continue;
        }
        e.status2 |= kStatusSt2[(status - 1) / 2];
        if (status % 2 == 0) {
            uint8_t fill;
            if ((err = read_exact(fp, &fill, 1, TAV_ERR_OVERRUN))) return err;
            tav_dump_hex(dump, addr, &fill, 1, "Sector %d compressed", i);
            addr += 1;
            e.filler = fill;
            continue;
        }
        data.resize(e.data_length);
        if ((err = read_exact(fp, data.data(), data.size(), TAV_ERR_OVERRUN))) return err;
        tav_dump_hex(dump, addr, data.data(), e.data_length, "Sector %d uncompressed", i);
        addr += e.data_length;
        if (e.data_length == 0) continue;   // nothing recorded: reads as filler
        char key[4];
        vstore_sector_key(key, cylinder, head, e.id_sector);
        if ((err = vstore_put_block(vi->store, &e.data_offset, key, data.data(), e.data_length)))
            return err;
        e.copies = 1;
    }
    return vstore_put_track_header(vi->store, track.get(), cylinder, head);
}

int imd_load(VornInstance *vi, FILE *fp, DumpFn dump)
{
    std::vector<uint8_t> line;
    bool found;
    read_until(fp, kLineFeed, kEndOfText, kMaxText, line, found);
    if (!found || line.size() < kSignatureLength ||
        std::memcmp(line.data(), kSignature, kSignatureLength) != 0)
        return TAV_ERR_DISC_REJECTED;
    tav_dump_heading(dump, "IMD disk image");
    tav_dump_hex(dump, 0, line.data(), static_cast<uint16_t>(line.size()),
                 "Signature / date stamp");

    if (line.back() == kLineFeed) {
        const uint32_t at = static_cast<uint32_t>(line.size());
        std::vector<uint8_t> comment;
        read_until(fp, kEndOfText, kEndOfText, kMaxText, comment, found);
        if (!found) {
            if (comment.size() >= kMaxText) {
                tav_message("%s: IMD comment is too long\n", vi->filename);
                return TAV_ERR_IMAGE_CORRUPT;
            }
            if (std::ferror(fp)) return TAV_ERR_SYSTEM;
            tav_message("%s: IMD file ends at offset %u inside the comment at offset %u\n",
                        vi->filename, at + static_cast<uint32_t>(comment.size()), at);
            return TAV_ERR_IMAGE_CORRUPT;   // no 0x1A after the comment
        }
        tav_dump_hex(dump, at, comment.data(), static_cast<uint16_t>(comment.size()), "Comment");
        comment.back() = 0;          // the 0x1A is not part of the text
        const char *cp437 = reinterpret_cast<const char *>(comment.data());
        const int need = tav_cp437_to_utf8(cp437, nullptr, -1);
        if (need > kMaxCommentUtf8) {
            tav_message("%s: IMD comment is too long\n", vi->filename);
            return TAV_ERR_IMAGE_CORRUPT;
        }
        std::vector<char> text(static_cast<size_t>(need > 0 ? need : 1));
        tav_cp437_to_utf8(cp437, text.data(), need);
        int err = vstore_put_comment(vi->store, text.data());
        if (err) return err;
    }

    ReportScope progress("Loading IMD file into memory");
    for (long track_no = 0;; ++track_no) {
        int c = std::getc(fp);
        if (c == EOF) return std::ferror(fp) ? TAV_ERR_SYSTEM : TAV_ERR_NONE;
        std::ungetc(c, fp);
        int err = imd_load_track(track_no, vi, fp, dump);
        if (err) return err;
    }
}

// The signature line with the local time, the comment in code page 437 and
// the 0x1A that ends it.
int imd_write_header(FILE *fp, const char *comment)
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char line[128];
    int n = std::snprintf(line, sizeof line, kLineFormat, TAVRIN_VERSION, local.tm_mday,
                          local.tm_mon + 1, local.tm_year + 1900, local.tm_hour, local.tm_min,
                          local.tm_sec);
    if (n < 0 || static_cast<size_t>(n) >= sizeof line) return TAV_ERR_BAD_PARAMETER;
    int err = write_exact(fp, line, static_cast<size_t>(n));
    if (err) return err;
    if (comment) {
        const int need = tav_utf8_to_cp437(comment, nullptr, -1);
        std::vector<char> text;
        if (need > 0) {
            text.resize(static_cast<size_t>(need));
            tav_utf8_to_cp437(comment, text.data(), need);
            text.resize(std::strlen(text.data()));
            // A 0x1A inside the text would end the comment early and turn
            // the rest of it into track records.
            std::erase(text, static_cast<char>(kEndOfText));
            if ((err = write_exact(fp, text.data(), text.size()))) return err;
        }
    }
    const uint8_t eot = kEndOfText;
    return write_exact(fp, &eot, 1);
}

int imd_write_empty(VornInstance *, FILE *fp) { return imd_write_header(fp, nullptr); }

struct WriteContext {
    FILE *fp;
    TrackKind disc;
    std::vector<uint8_t> record;
    std::vector<uint8_t> block;   // one sector's stored data
};

// The number of data bytes a sector takes in the file.
uint16_t sector_length(const SectorEntry &e)
{
    return e.data_length ? e.data_length : tav_psh_to_size(e.size_code);
}

// Writes the record of one stored track.
int imd_write_track(BlockStore *store, uint16_t cylinder, uint16_t head, const TrackHeader *t,
                    void *context)
{
    auto *ctx = static_cast<WriteContext *>(context);
    std::vector<uint8_t> &rec = ctx->record;
    const uint16_t count = t->count;
    rec.assign(kRecHeadLength, 0);
    rec[kRecMode] = mode_byte(t, ctx->disc);
    rec[kRecCylinder] = static_cast<uint8_t>(cylinder);
    rec[kRecHead] = static_cast<uint8_t>(head);
    rec[kRecCount] = static_cast<uint8_t>(count);
    if (count == 0) return write_exact(ctx->fp, rec.data(), rec.size());

    uint8_t size_code = t->sectors[0].size_code;
    for (uint16_t i = 0; i < count; ++i) {
        const SectorEntry &e = t->sectors[i];
        if (e.id_cylinder != cylinder) rec[kRecHead] |= kCylinderMapFlag;
        if (e.id_head != head) rec[kRecHead] |= kHeadMapFlag;
        if (sector_length(e) != tav_psh_to_size(size_code)) size_code = kSizeTable;
    }
    rec[kRecSize] = size_code;
    for (uint16_t i = 0; i < count; ++i) rec.push_back(t->sectors[i].id_sector);
    if (rec[kRecHead] & kCylinderMapFlag)
        for (uint16_t i = 0; i < count; ++i) rec.push_back(t->sectors[i].id_cylinder);
    if (rec[kRecHead] & kHeadMapFlag)
        for (uint16_t i = 0; i < count; ++i) rec.push_back(t->sectors[i].id_head);
    if (size_code == kSizeTable) {
        for (uint16_t i = 0; i < count; ++i) {
            uint8_t le[2];
            vstore_put_le16(sector_length(t->sectors[i]), le);
            rec.insert(rec.end(), le, le + 2);
        }
    }

    for (uint16_t i = 0; i < count; ++i) {
        const SectorEntry &e = t->sectors[i];
        if (e.status1 & kSt1NoData) {
            rec.push_back(kStatusNoData);
            continue;
        }
        // IMD has one data-error mark, for an error in the data field (a
        // CRC error in the ID field alone is refused by the limits check).
        const uint8_t marks = (e.status2 & kSt2Marks) | (e.status1 & kDataError);
        uint8_t status = 1;
        while (kStatusSt2[(status - 1) / 2] != marks) status += 2;
        // An entry without a data block is all filler, whatever its copies
        // count says.
        if (e.copies == 0 || e.data_offset == 0) {
            rec.push_back(static_cast<uint8_t>(status + 1));
            rec.push_back(e.filler);
            continue;
        }
        rec.push_back(status);
        // One copy at the sector's length: copy 0 of the stored block, the
        // filler where the block holds less.
        const uint16_t length = sector_length(e);
        uint16_t got = static_cast<uint16_t>(ctx->block.size());
        int err = vstore_get_block(store, e.data_offset, nullptr, ctx->block.data(), &got);
        if (err) return err;
        const uint16_t used = got < length ? got : length;
        rec.insert(rec.end(), ctx->block.begin(), ctx->block.begin() + used);
        rec.insert(rec.end(), length - used, e.filler);
    }
    return write_exact(ctx->fp, rec.data(), rec.size());
}

int imd_check(VornInstance *vi)
{
    return vstore_check_limits(vi->store, imd_store_limits(), tav_disc_name(&vi->head));
}

int imd_save(VornInstance *vi, FILE *fp)
{
    char *raw = nullptr;
    int err = vstore_get_comment(vi->store, &raw);   // not written without it
    if (err) return err;
    TextPtr comment(raw);
    err = imd_write_header(fp, comment.get());
    if (err) return err;
    WriteContext ctx{fp, kind_of_geometry(vi->store), {}, std::vector<uint8_t>(0xFFFF)};
    return vstore_foreach_track(vi->store, imd_write_track, SIDES_ALT, &ctx);
}

const VornFormat kImdFormat = {
    .cls = &tav_class_imd,
    .save_message = "Writing IMD file",
    .detect = imd_detect,
    .load = imd_load,
    .write_empty = imd_write_empty,
    .check = imd_check,
    .save = imd_save,
};

}  // namespace

// An IMD track record numbers its cylinder, head and sectors in one byte
// each (the head's top bits are flags).  Its sector records keep the ID
// cylinder and head (in the maps), a length from which the size code
// follows, the deleted-data and data-error marks and "no data" for a sector
// without data, on FM and MFM tracks.
const StoreLimits *imd_store_limits(void)
{
    static const StoreLimits limits = [] {
        StoreLimits l{};
        l.format = "IMD";
        l.cylinders = kMaxCylinder + 1;
        l.heads = kMaxHead + 1;
        l.sectors = kMaxSectors;
        l.id_fixed = LIMIT_ID_SIZE;
        l.statuses = LIMIT_STATUS_RECORDED | LIMIT_STATUS_DELETED | LIMIT_STATUS_CRC |
                     LIMIT_STATUS_NO_DATA;
        l.modes = LIMIT_MODE_FM | LIMIT_MODE_MFM;
        return l;
    }();
    return &limits;
}

const DriverClass tav_class_imd = {
    .inst_size = tav_instance_size<ImdInstance>(),
    .parent = &tav_class_vorn,
    .names = "imd\0IMD\0",
    .desc = "IMD file driver",
    .open = vorn_derived_open_slot<kImdFormat>,
    .create = vorn_derived_create_slot<kImdFormat>,
    .close = vorn_derived_close_slot<kImdFormat>,
    // the disc operations are the VORN driver's, served from the store
};

}  // namespace tavrin
