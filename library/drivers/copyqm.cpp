// CopyQM image files.
//
//   header, 133 bytes (little-endian):
//     0 "CQ" 0x14   3-27 the DOS BPB as at boot-sector offsets 11-35
//     28 description (60, NUL-terminated)   88 blind flag   89 density
//     (0 double, 1 high, 2 extra-high)   90 cylinders whose data follows
//     91 cylinders on the disc   92 data CRC   96 volume label (11)
//     107 DOS time   109 DOS date   111 comment size   113 first-sector
//     value (sector k of a track has ID k + value + 1)   116 interleave
//     117 skew   118 drive   132 check byte: all 133 bytes sum to 0
//   comment        comment-size bytes of code page 437 text, no NUL
//   data           every sector of cylinders 0 .. used-1, heads 0 .. heads-1,
//                  as one stream of runs: a signed 16-bit count n, then n
//                  literal bytes (n > 0), or one byte repeated -n times
//                  (n < 0); n = 0 stands for one byte 0xF6.  Runs cross
//                  sector and track boundaries; nothing follows the last.
//
// The data CRC is the reflected CRC-32 step with only six bits of index
// (the format's own quirk), from 0 and without a final inversion; a stored
// CRC of 0 is not checked.  Cylinders from "used" to "total" load as blank
// tracks.  The format holds one uniform geometry: the writer lays every
// track out in ascending sector-ID order at the disc's one sector size,
// with 0xF6 where the store holds nothing, and refuses a disc whose sector
// lengths or numbers such a layout would change.  The header that was read is kept
// in the store as the keyed block "ucqm", so its description, label and BPB
// survive a conversion and back.
#include "copyqm.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/boundary.h"
#include "tavrin/core/bytes.h"
#include "tavrin/codepage.h"
#include "tavrin/errors.h"
#include "tavrin/geometry.h"
#include "tavrin/helpers.h"
#include "tavrin/store/limits.h"
#include "tavrin/report.h"
#include "tavrin/store.h"

namespace tavrin {

namespace {

// ---- layout ----

constexpr size_t kHeaderSize = COPYQM_HEADER_SIZE;
constexpr uint8_t kMagic[3] = {'C', 'Q', 0x14};
constexpr size_t kMagicChecked = 2;

constexpr size_t kOffSectorSize = 3;
constexpr size_t kOffSectorsPerCluster = 5;
constexpr size_t kOffReserved = 6;
constexpr size_t kOffFatCopies = 8;
constexpr size_t kOffRootEntries = 9;
constexpr size_t kOffTotalSectors = 11;
constexpr size_t kOffMedia = 13;
constexpr size_t kOffSectorsPerFat = 14;
constexpr size_t kOffSectorsPerTrack = 16;
constexpr size_t kOffHeads = 18;
constexpr size_t kOffHidden = 20;
constexpr size_t kOffDescription = 28;
constexpr size_t kDescriptionLength = 60;
constexpr size_t kOffBlind = 88;
constexpr size_t kOffDensity = 89;
constexpr size_t kOffCylindersUsed = 90;
constexpr size_t kOffCylindersTotal = 91;
constexpr size_t kOffCrc = 92;
constexpr size_t kOffLabel = 96;
constexpr size_t kLabelLength = 11;
constexpr size_t kOffTime = 107;
constexpr size_t kOffDate = 109;
constexpr size_t kOffCommentSize = 111;
constexpr size_t kOffFirstSector = 113;
constexpr size_t kOffInterleave = 116;
constexpr size_t kOffSkew = 117;
constexpr size_t kOffDrive = 118;
constexpr size_t kOffCheck = 132;

// One dump row per header field.
constexpr DumpField kPlainRows[] = {
    {24, 4, "BPB large total sectors"}, {28, 60, "Disk description"}, {88, 1, "Blind copy"},
    {89, 1, "Density"},                 {90, 1, "Cylinders used"},    {91, 1, "Cylinders total"},
    {92, 4, "Data CRC"},                {96, 11, "Label"},            {107, 2, "Time"},
    {109, 2, "Date"},                   {111, 2, "Comment size"},     {113, 1, "First sector number"},
    {114, 2, "Unused?"},                {116, 1, "Interleave"},       {117, 1, "Skew"},
    {118, 1, "Drive"},                  {119, 13, "Unknown"},         {132, 1, "Header CRC"},
};

// Where the BPB lies in a boot sector, and how much of it the header takes.
constexpr size_t kDosBpbOffset = 11;
constexpr size_t kDosBpbLength = 21;
constexpr size_t kApricotBpbOffset = 80;
constexpr size_t kApricotBpbLength = 18;
constexpr size_t kBootSectorSize = 512;
// Offsets within a BPB (header offset - 3).
constexpr size_t kBpbSectorSize = 0;
constexpr size_t kBpbReserved = 3;
constexpr size_t kBpbFatCopies = 5;
constexpr size_t kBpbRootEntries = 6;
constexpr size_t kBpbSectorsPerFat = 11;
constexpr size_t kBpbSectorsPerTrack = 13;
constexpr size_t kBpbHeads = 15;
// Directory entries.
constexpr size_t kDirEntrySize = 32;
constexpr size_t kDirAttribute = 11;
constexpr uint8_t kAttrKindMask = 0x0E;
constexpr uint8_t kAttrVolume = 0x08;

constexpr uint8_t kFiller = 0xF6;
constexpr const char kHeaderKey[4] = {'u', 'c', 'q', 'm'};
constexpr const char kFreshLabel[] = "** NONE ** ";
constexpr const char kCreateDescription[] = "0K CQM floppy image";
constexpr const char kStampFormat[] = "[%04d-%02d-%02dT%02d:%02d:%02d] ";

// Run counts are signed 16-bit values.
constexpr uint32_t kMaxRun = 0x7FFF;
constexpr size_t kRepeatMin = 5;   // equal bytes that start a repeat run

// Densities by track byte total, for tracks whose rate is unknown.
constexpr uint32_t kMaxDoubleBytes = 5632;
constexpr uint32_t kMaxHighBytes = 11264;

// What a loaded header may describe.  A floppy has at most two sides; the
// sector IDs are 8-bit; a track is one store block and one packed buffer.
constexpr uint16_t kMaxHeads = 2;
constexpr uint16_t kMaxSectorsPerTrack = 255;
constexpr uint32_t kMaxTrackBytes = 0xFFFF;
constexpr uint16_t kMaxCylinders = 255;

// ---- helpers ----

using TrackPtr = tavrin::MallocPtr<TrackHeader>;
using TextPtr = tavrin::MallocPtr<char>;
using BytePtr = tavrin::MallocPtr<uint8_t>;
using tavrin::read_exact;
using tavrin::short_read;
using tavrin::write_exact;

CopyqmInstance *as_copyqm(VornInstance *vi) { return reinterpret_cast<CopyqmInstance *>(vi); }

uint8_t header_sum(const uint8_t *h, size_t n)
{
    unsigned sum = 0;
    for (size_t i = 0; i < n; ++i) sum += h[i];
    return static_cast<uint8_t>(sum);
}

void set_check_byte(uint8_t *h) { h[kOffCheck] = static_cast<uint8_t>(-header_sum(h, kOffCheck)); }

struct DosStamp {
    uint16_t time = 0, date = 0;
};

DosStamp dos_stamp(int year, int month, int day, int hour, int minute, int second)
{
    DosStamp s;
    s.time = static_cast<uint16_t>(((hour & 0x1F) << 11) | ((minute & 0x3F) << 5) | ((second / 2) & 0x1F));
    s.date = static_cast<uint16_t>((((year - 1980) & 0x7F) << 9) | ((month & 0x0F) << 5) | (day & 0x1F));
    return s;
}

DosStamp dos_stamp_now()
{
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (now == static_cast<std::time_t>(-1) || !localtime_r(&now, &tm)) return {};
    return dos_stamp(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void put_stamp(uint8_t *h, DosStamp s)
{
    vstore_put_le16(s.time, h + kOffTime);
    vstore_put_le16(s.date, h + kOffDate);
}

uint8_t track_rate(uint16_t density)
{
    switch (density) {
    case 0: return TRACK_RATE_SD;
    case 1: return TRACK_RATE_HD;
    case 2: return TRACK_RATE_ED;
    default: return TRACK_RATE_UNKNOWN;
    }
}

// ---- CRC ----

constexpr uint32_t kCrcPolynomial = 0xEDB88320u;
constexpr size_t kCrcEntries = 64;   // only six bits of index are ever used

struct CrcTable {
    uint32_t entry[kCrcEntries];
};

constexpr CrcTable make_crc_table()
{
    CrcTable t{};
    for (uint32_t i = 0; i < kCrcEntries; ++i) {
        uint32_t v = i;
        for (int bit = 0; bit < 8; ++bit) v = (v & 1) ? (v >> 1) ^ kCrcPolynomial : v >> 1;
        t.entry[i] = v;
    }
    return t;
}
constexpr CrcTable kCrcTable = make_crc_table();

inline uint32_t crc_step(uint32_t crc, uint8_t byte)
{
    return (crc >> 8) ^ kCrcTable.entry[(crc ^ byte) & (kCrcEntries - 1)];
}

uint32_t crc_block(uint32_t crc, const uint8_t *p, size_t n)
{
    for (const uint8_t *end = p + n; p != end; ++p) crc = crc_step(crc, *p);
    return crc;
}

// ---- loader ----

struct RunState {
    FILE *fp;
    int32_t count = 0;   // > 0 literal bytes to come, < 0 repeats to come
    uint8_t pattern = 0;
};

// Opens the next run (printing its dump rows); a count of 0 stands for one
// byte 0xF6, which *zero_run reports.
int next_run(RunState &rs, DumpFn dump, bool *zero_run)
{
    const off_t p = ftello(rs.fp);
    uint8_t raw[2];
    if (int err = read_exact(rs.fp, raw, 2)) return err;
    rs.count = static_cast<int16_t>(vstore_get_le16(raw));
    const uint32_t at = static_cast<uint32_t>(p);
    *zero_run = rs.count == 0;
    if (rs.count < 0) {
        tav_dump_hex(dump, at, raw, 2, "Repeated run of %d", static_cast<int>(-rs.count));
        const int c = std::getc(rs.fp);
        if (c == EOF) return short_read(rs.fp);
        rs.pattern = static_cast<uint8_t>(c);
        tav_dump_hex(dump, at + 2, &rs.pattern, 1, "Pattern");
    } else {
        tav_dump_hex(dump, at, raw, 2, "Literal run of %d", static_cast<int>(rs.count));
        if (dump && rs.count > 0)
            tav_dump_file(dump, rs.fp, static_cast<int32_t>(at + 2), rs.count, "Literal data");
    }
    return TAV_ERR_NONE;
}

// Fills out with the next n unpacked bytes, a run piece at a time.
int unpack(uint8_t *out, size_t n, RunState &rs, DumpFn dump)
{
    while (n > 0) {
        if (rs.count == 0) {
            bool zero_run;
            int err = next_run(rs, dump, &zero_run);
            if (err) return err;
            if (zero_run) {
                *out++ = kFiller;
                --n;
                continue;
            }
        }
        if (rs.count > 0) {
            const size_t m = std::min<size_t>(n, static_cast<size_t>(rs.count));
            if (int err = read_exact(rs.fp, out, m)) return err;
            rs.count -= static_cast<int32_t>(m);
            out += m;
            n -= m;
        } else {
            const size_t m = std::min<size_t>(n, static_cast<size_t>(-rs.count));
            std::memset(out, rs.pattern, m);
            rs.count += static_cast<int32_t>(m);
            out += m;
            n -= m;
        }
    }
    return TAV_ERR_NONE;
}

// One track's header with its sector IDs, no data yet.
TrackPtr new_track(const CopyqmInstance *q, uint16_t cylinder, uint16_t head)
{
    TrackPtr t(vstore_alloc_track_header(q->sectors_per_track));
    if (!t) return nullptr;
    t->rate = track_rate(q->density);
    t->mode = TRACK_MODE_MFM;
    t->filler = kFiller;
    t->gap3 = vstore_format_gap3(q->sectors_per_track);
    for (uint16_t k = 0; k < q->sectors_per_track; ++k) {
        SectorEntry &e = t->sectors[k];
        e.id_cylinder = static_cast<uint8_t>(cylinder);
        e.id_head = static_cast<uint8_t>(head);
        e.id_sector = static_cast<uint8_t>(k + q->first_sector + 1);
        e.size_code = tav_size_to_psh(q->sector_size);
        e.data_length = q->sector_size;
        e.copies = 0;
        e.filler = kFiller;
    }
    return t;
}

int blank_track(CopyqmInstance *q, uint16_t cylinder, uint16_t head)
{
    TrackPtr t = new_track(q, cylinder, head);
    if (!t) return TAV_ERR_OUT_OF_MEMORY;
    return vstore_put_track_header(q->vorn.store, t.get(), cylinder, head);
}

int load_tracks(CopyqmInstance *q, FILE *fp, DumpFn dump)
{
    if (std::fseek(fp, static_cast<long>(kHeaderSize + q->comment_size), SEEK_SET) != 0)
        return TAV_ERR_IMAGE_CORRUPT;
    std::vector<uint8_t> sector(q->sector_size);
    RunState rs{fp};
    for (uint16_t c = 0; c < q->cylinders_used; ++c) {
        for (uint16_t h = 0; h < q->heads; ++h) {
            TrackPtr t = new_track(q, c, h);
            if (!t) return TAV_ERR_OUT_OF_MEMORY;
            for (uint16_t k = 0; k < q->sectors_per_track; ++k) {
                SectorEntry &e = t->sectors[k];
                int err = unpack(sector.data(), sector.size(), rs, dump);
                if (err == TAV_ERR_IMAGE_CORRUPT)
                    tav_message("%s: CopyQM file ends at offset %lld inside the data of "
                                "cylinder %u head %u\n",
                                q->vorn.filename, static_cast<long long>(ftello(fp)), c, h);
                if (err) return err;
                q->running_crc = crc_block(q->running_crc, sector.data(), sector.size());
                err = vstore_keep_sector(q->vorn.store, &e, c, h, sector.data(),
                                         q->sector_size, 0);
                if (err) return err;
            }
            int err = vstore_put_track_header(q->vorn.store, t.get(), c, h);
            if (err) return err;
        }
    }
    // The last run may reach past the last sector; nothing may follow it.
    const off_t end = ftello(fp);
    if (end < 0) return TAV_ERR_SYSTEM;
    const off_t after = end + (rs.count > 0 ? rs.count : 0);
    if (fseeko(fp, after, SEEK_SET) != 0) return TAV_ERR_SYSTEM;
    if (std::getc(fp) != EOF) {
        tav_message("%s: data at offset %lld after the last run of the CopyQM file\n",
                    q->vorn.filename, static_cast<long long>(after));
        return TAV_ERR_IMAGE_CORRUPT;
    }
    if (std::ferror(fp)) return TAV_ERR_SYSTEM;
    if (q->stored_crc != 0 && q->stored_crc != q->running_crc) {
        tav_message("%s: CopyQM data CRC is 0x%08lx, the header says 0x%08lx\n",
                    q->vorn.filename, static_cast<unsigned long>(q->running_crc),
                    static_cast<unsigned long>(q->stored_crc));
        return TAV_ERR_IMAGE_CORRUPT;
    }
    return TAV_ERR_NONE;
}

bool is_header(const uint8_t *h)
{
    return std::memcmp(h, kMagic, kMagicChecked) == 0 && header_sum(h, kHeaderSize) == 0;
}

// The whole magic ("CQ" and 0x14) is not found at the start of any other
// kind of file by chance: a file that has it is a CopyQM file, damaged when
// its header does not check out (the loader says so).
bool has_full_magic(const uint8_t *h, size_t n)
{
    return n >= sizeof kMagic && std::memcmp(h, kMagic, sizeof kMagic) == 0;
}

// The signature check, before anything is made for the disc.
int copyqm_detect(FILE *fp)
{
    uint8_t h[kHeaderSize];
    const size_t got = std::fread(h, 1, kHeaderSize, fp);
    if (has_full_magic(h, got)) return TAV_ERR_NONE;
    return got == kHeaderSize && is_header(h) ? TAV_ERR_NONE : TAV_ERR_DISC_REJECTED;
}

int parse_header(CopyqmInstance *q, const uint8_t *h, DumpFn dump)
{
    if (std::memcmp(h, kMagic, kMagicChecked) != 0) return TAV_ERR_DISC_REJECTED;
    q->sector_size = vstore_get_le16(h + kOffSectorSize);
    q->sectors_per_cluster = h[kOffSectorsPerCluster];
    q->reserved_sectors = vstore_get_le16(h + kOffReserved);
    q->fat_copies = h[kOffFatCopies];
    q->root_entries = vstore_get_le16(h + kOffRootEntries);
    q->total_sectors = vstore_get_le16(h + kOffTotalSectors);
    q->media = h[kOffMedia];
    q->sectors_per_fat = vstore_get_le16(h + kOffSectorsPerFat);
    q->sectors_per_track = vstore_get_le16(h + kOffSectorsPerTrack);
    q->heads = vstore_get_le16(h + kOffHeads);
    q->hidden_sectors = vstore_get_le16(h + kOffHidden);
    q->blind = h[kOffBlind];
    q->density = h[kOffDensity];
    q->cylinders_used = h[kOffCylindersUsed];
    q->cylinders_total = h[kOffCylindersTotal];
    q->stored_crc = vstore_get_le32(h + kOffCrc);
    q->comment_size = vstore_get_le16(h + kOffCommentSize);
    q->first_sector = h[kOffFirstSector];
    q->interleave = h[kOffInterleave] ? h[kOffInterleave] : 1;
    q->skew = h[kOffSkew];
    q->drive = h[kOffDrive];

    if (dump) {
        tav_dump_heading(dump, "CopyQM disk image");
        tav_dump_hex(dump, 0, h, 3, "Magic number");
        tav_dump_hex(dump, 3, h + 3, 2, "BPB sector size = %d", q->sector_size);
        tav_dump_hex(dump, 5, h + 5, 1, "BPB sectors / cluster = %d", q->sectors_per_cluster);
        tav_dump_hex(dump, 6, h + 6, 2, "BPB reserved sectors = %d", q->reserved_sectors);
        tav_dump_hex(dump, 8, h + 8, 1, "BPB FAT copies = %d", q->fat_copies);
        tav_dump_hex(dump, 9, h + 9, 2, "BPB root directory entries = %d", q->root_entries);
        tav_dump_hex(dump, 11, h + 11, 2, "BPB total sectors = %d",
                     static_cast<int>(q->total_sectors));
        tav_dump_hex(dump, 13, h + 13, 1, "BPB media ID = 0x%02x", q->media);
        tav_dump_hex(dump, 14, h + 14, 2, "BPB sectors per FAT = %d", q->sectors_per_fat);
        tav_dump_hex(dump, 16, h + 16, 2, "BPB sectors per track = %d", q->sectors_per_track);
        tav_dump_hex(dump, 18, h + 18, 2, "BPB heads = %d", q->heads);
        tav_dump_hex(dump, 20, h + 20, 4, "BPB hidden sectors = %d", q->hidden_sectors);
        tav_dump_fields(dump, 0, h, kPlainRows, std::size(kPlainRows));
    }
    if (header_sum(h, kHeaderSize) != 0) {
        tav_message("%s: CopyQM header check byte at offset %u does not match its header\n",
                    q->vorn.filename, static_cast<unsigned>(kOffCheck));
        return TAV_ERR_IMAGE_CORRUPT;
    }
    return TAV_ERR_NONE;
}

// Refuses a header whose numbers would drive the loader past what any
// floppy holds (a hostile file could otherwise make it run for hours).
int check_geometry(const CopyqmInstance *q)
{
    const char *why = nullptr;
    const bool tracks = q->cylinders_total > 0 || q->cylinders_used > 0;
    if (!tracks || q->heads == 0) return TAV_ERR_NONE;
    if (q->heads > kMaxHeads)
        why = "more than two heads";
    else if (q->sectors_per_track == 0)
        return TAV_ERR_NONE;   // tracks without sectors
    else if (q->sectors_per_track > kMaxSectorsPerTrack)
        why = "more than 255 sectors per track";
    else if (q->sector_size == 0)
        why = "a sector size of 0";
    else if (uint32_t(q->sector_size) * q->sectors_per_track > kMaxTrackBytes)
        why = "tracks longer than 65535 bytes";
    if (!why) return TAV_ERR_NONE;
    tav_message("%s: CopyQM header describes %s\n", q->vorn.filename, why);
    return TAV_ERR_IMAGE_CORRUPT;
}

// The comment with the time stamp of the header in front of it.
int store_comment(CopyqmInstance *q, const uint8_t *h, const char *cp437)
{
    const uint16_t time = vstore_get_le16(h + kOffTime);
    const uint16_t date = vstore_get_le16(h + kOffDate);
    char stamp[64];
    int n = std::snprintf(stamp, sizeof stamp, kStampFormat, 1980 + (date >> 9), (date >> 5) & 0x0F,
                          date & 0x1F, time >> 11, (time >> 5) & 0x3F, (time & 0x1F) * 2);
    if (n < 0 || static_cast<size_t>(n) >= sizeof stamp) return TAV_ERR_BAD_PARAMETER;
    const int need = tav_cp437_to_utf8(cp437, nullptr, -1);
    std::vector<char> text(static_cast<size_t>(n) + static_cast<size_t>(need > 0 ? need : 1), '\0');
    std::memcpy(text.data(), stamp, static_cast<size_t>(n));
    tav_cp437_to_utf8(cp437, text.data() + n, need > 0 ? need : 1);
    return vstore_put_comment(q->vorn.store, text.data());
}

int copyqm_load(VornInstance *vi, FILE *fp, DumpFn dump)
{
    CopyqmInstance *q = as_copyqm(vi);
    uint8_t h[kHeaderSize];
    const size_t got = std::fread(h, 1, kHeaderSize, fp);
    if (got != kHeaderSize) {
        if (std::ferror(fp)) return TAV_ERR_SYSTEM;
        if (!has_full_magic(h, got)) return TAV_ERR_DISC_REJECTED;
        tav_message("%s: CopyQM file ends at offset %u inside its %u-byte header\n",
                    vi->filename, static_cast<unsigned>(got), static_cast<unsigned>(kHeaderSize));
        return TAV_ERR_IMAGE_CORRUPT;
    }
    int err = parse_header(q, h, dump);
    if (err) return err;

    std::vector<char> comment;
    if (q->comment_size) {
        comment.assign(size_t(q->comment_size) + 1, '\0');
        if (std::fseek(fp, static_cast<long>(kHeaderSize), SEEK_SET) != 0 ||
            std::fread(comment.data(), 1, q->comment_size, fp) != q->comment_size) {
            if (std::ferror(fp)) return TAV_ERR_SYSTEM;
            // The header checked out: a damaged file.
            tav_message("%s: CopyQM file ends inside the %u-byte comment at offset %u\n",
                        vi->filename, static_cast<unsigned>(q->comment_size),
                        static_cast<unsigned>(kHeaderSize));
            return TAV_ERR_IMAGE_CORRUPT;
        }
        tav_dump_hex(dump, kHeaderSize, comment.data(), q->comment_size, "Comment");
    }
    if ((err = check_geometry(q))) return err;
    if ((err = load_tracks(q, fp, dump))) return err;
    if (!comment.empty() && (err = store_comment(q, h, comment.data()))) return err;
    if ((err = vstore_put_keyed_block(vi->store, kHeaderKey, h, kHeaderSize))) return err;
    for (uint16_t c = q->cylinders_used; c < q->cylinders_total; ++c)
        for (uint16_t hd = 0; hd < q->heads; ++hd)
            if ((err = blank_track(q, c, hd))) return err;
    return TAV_ERR_NONE;
}

// ---- writer ----

// A fresh header: the magic, the blind flag, the time of writing.
void fresh_header(uint8_t *h, const char *description)
{
    std::memset(h, 0, kHeaderSize);
    std::memcpy(h, kMagic, sizeof kMagic);
    std::snprintf(reinterpret_cast<char *>(h + kOffDescription), kDescriptionLength, "%s",
                  description);
    std::memcpy(h + kOffLabel, kFreshLabel, kLabelLength);
    h[kOffBlind] = 1;
    put_stamp(h, dos_stamp_now());
}

int copyqm_write_empty(VornInstance *, FILE *fp)
{
    uint8_t h[kHeaderSize];
    fresh_header(h, kCreateDescription);
    std::memset(h + kOffLabel, ' ', kLabelLength);
    set_check_byte(h);
    return write_exact(fp, h, kHeaderSize);
}

int count_density(BlockStore *, uint16_t, uint16_t, const TrackHeader *t, void *context)
{
    auto *q = static_cast<CopyqmInstance *>(context);
    if (t->rate == TRACK_RATE_SD || t->rate == TRACK_RATE_HD || t->rate == TRACK_RATE_ED) {
        if (t->rate == TRACK_RATE_SD) ++q->dd_tracks;
        if (t->rate == TRACK_RATE_HD) ++q->hd_tracks;
        if (t->rate == TRACK_RATE_ED) ++q->ed_tracks;
        return TAV_ERR_NONE;
    }
    uint32_t total = 0;
    for (uint16_t i = 0; i < t->count; ++i) total += tav_psh_to_size(t->sectors[i].size_code);
    if (t->mode == TRACK_MODE_FM) total *= 2;
    if (total <= kMaxDoubleBytes)
        ++q->dd_tracks;
    else if (total <= kMaxHighBytes)
        ++q->hd_tracks;
    else
        ++q->ed_tracks;
    return TAV_ERR_NONE;
}

// The disc as the store holds it, in the terms of a CopyQM header.
struct Layout {
    uint16_t cylinders = 0;   // highest cylinder + 1
    uint16_t heads = 0;       // highest head + 1
    uint16_t sectors = 0;     // most sectors per track
    uint16_t length = 0;      // longest data length
    uint8_t lowest_id = 1;
    uint32_t track_bytes() const { return uint32_t(sectors) * length; }
};

int layout_of(BlockStore *store, Layout &l)
{
    StoreStats s;
    int err = vstore_get_stats(store, &s);
    if (err) return err;
    l = Layout{};
    if (s.empty) return TAV_ERR_NONE;
    l.cylinders = static_cast<uint16_t>(s.max_cylinder + 1);
    l.heads = static_cast<uint16_t>(s.max_head + 1);
    l.sectors = s.max_sectors;
    l.length = s.max_length;
    l.lowest_id = s.min_sector_id;
    return TAV_ERR_NONE;
}

// A CopyQM file holds one uniform geometry: every track the same number of
// sectors of one length, numbered on from one first ID that the header
// gives.  Every track that holds sectors must hold each of them, since a
// file's track gives them all back; a missing track becomes a track of
// filler.
int copyqm_check(VornInstance *vi)
{
    const char *name = tav_disc_name(&vi->head);
    Layout l;
    int err = layout_of(vi->store, l);
    if (err) return err;
    StoreLimits limits{};
    limits.format = "CopyQM";
    limits.cylinders = kMaxCylinders;
    limits.heads = kMaxHeads;
    limits.sectors = l.sectors;
    limits.sizes = LIMIT_SIZES_PER_DISC;
    limits.ids = LIMIT_IDS_ALL;
    limits.first = LIMIT_FIRST_LOWEST;
    // Sectors are known by their place alone, on MFM tracks.
    limits.id_fixed = LIMIT_ID_CYLINDER | LIMIT_ID_HEAD | LIMIT_ID_SIZE;
    limits.modes = LIMIT_MODE_MFM;
    if ((err = vstore_check_limits(vi->store, &limits, name))) return err;
    if (l.track_bytes() > kMaxTrackBytes)
        return vstore_refuse("CopyQM", name, "the disc has a track longer than 65535 bytes");
    return TAV_ERR_NONE;
}

// One sector's worth of the stored track (cylinder, head) whose ID sector is
// id, into piece; false when there is no such track or sector.
bool read_stored_sector(BlockStore *store, uint16_t cylinder, uint16_t head, uint8_t id,
                        uint8_t *piece, uint16_t length)
{
    TrackHeader *raw = nullptr;
    if (vstore_get_track_header(store, &raw, cylinder, head) != TAV_ERR_NONE || !raw) return false;
    TrackPtr t(raw);
    for (uint16_t i = 0; i < t->count; ++i) {
        const SectorEntry &e = t->sectors[i];
        if (e.id_sector != id) continue;
        std::memset(piece, e.filler, length);
        if (e.copies && e.data_offset) {
            uint16_t got = length;
            int err = vstore_get_block(store, e.data_offset, nullptr, piece, &got);
            if (err && err != TAV_ERR_OVERRUN) return false;
        }
        return true;
    }
    return false;
}

// The volume label from the root directory that the BPB b describes.
void find_label(BlockStore *store, uint8_t *h, const uint8_t *b)
{
    const uint16_t secsize = vstore_get_le16(b + kBpbSectorSize);
    const uint16_t spt = vstore_get_le16(b + kBpbSectorsPerTrack);
    const uint16_t heads = vstore_get_le16(b + kBpbHeads);
    const uint32_t start = uint32_t(vstore_get_le16(b + kBpbReserved)) +
                           uint32_t(b[kBpbFatCopies]) * vstore_get_le16(b + kBpbSectorsPerFat);
    uint32_t index = start % spt;
    uint32_t head = (start / spt) % heads;
    uint32_t cylinder = start / spt / heads;
    const uint32_t total = uint32_t(vstore_get_le16(b + kBpbRootEntries)) * kDirEntrySize;

    std::vector<uint8_t> dir(total);
    for (uint32_t done = 0; done < total;) {
        const uint16_t piece = static_cast<uint16_t>(std::min<uint32_t>(total - done, secsize));
        if (cylinder > 0xFFFF ||
            !read_stored_sector(store, static_cast<uint16_t>(cylinder), static_cast<uint16_t>(head),
                                static_cast<uint8_t>(index + 1), dir.data() + done, piece))
            return;
        done += piece;
        if (++index == spt) {
            index = 0;
            if (++head == heads) {
                head = 0;
                ++cylinder;
            }
        }
    }
    for (size_t at = 0; at + kDirEntrySize <= dir.size(); at += kDirEntrySize) {
        const uint8_t *entry = dir.data() + at;
        if (entry[0] == 0) return;
        if ((entry[kDirAttribute] & kAttrKindMask) == kAttrVolume) {
            std::memcpy(h + kOffLabel, entry, kLabelLength);
            return;
        }
    }
}

void fill_bpb(BlockStore *store, uint8_t *h, const uint8_t *b, size_t n)
{
    const uint16_t secsize = vstore_get_le16(b + kBpbSectorSize);
    const uint16_t spt = vstore_get_le16(b + kBpbSectorsPerTrack);
    const uint16_t heads = vstore_get_le16(b + kBpbHeads);
    if (!secsize || !spt || !heads || secsize != vstore_get_le16(h + kOffSectorSize) ||
        spt != vstore_get_le16(h + kOffSectorsPerTrack) || heads != vstore_get_le16(h + kOffHeads))
        return;
    std::memcpy(h + kOffSectorSize, b, n);
    h[kOffBlind] = 0;
    find_label(store, h, b);
}

void copy_boot_sector(BlockStore *store, uint8_t *h, const uint8_t *track, uint32_t length)
{
    if (length < kBootSectorSize) return;
    DiscGeometry g{};
    if (tav_probe_dos_boot(&g, track) == TAV_ERR_NONE)
        fill_bpb(store, h, track + kDosBpbOffset, kDosBpbLength);
    else if (tav_probe_apricot_boot(&g, track) == TAV_ERR_NONE)
        fill_bpb(store, h, track + kApricotBpbOffset, kApricotBpbLength);
}

// The comment to write and the header time it sets; TAV_ERR_DISC_UNSUITABLE
// (not yet refused) when it is too long for the 16-bit comment size, and a
// failure to read it from the store as it stands: the file is not written
// without it.
int comment_for(BlockStore *store, uint8_t *h, std::string &text)
{
    text.clear();
    char *raw = nullptr;
    int err = vstore_get_comment(store, &raw);
    if (err || !raw) return err;
    TextPtr comment(raw);
    const int need = tav_utf8_to_cp437(comment.get(), nullptr, -1);
    if (need <= 1) return TAV_ERR_NONE;
    std::vector<char> cp437(static_cast<size_t>(need), '\0');
    tav_utf8_to_cp437(comment.get(), cp437.data(), need);
    const char *start = cp437.data();
    int v[6];
    const char *close = std::strchr(start, ']');
    if (close && std::sscanf(start, "[%d-%d-%dT%d:%d:%d]", &v[0], &v[1], &v[2], &v[3], &v[4],
                             &v[5]) == 6) {
        put_stamp(h, dos_stamp(v[0], v[1], v[2], v[3], v[4], v[5]));
        start = close + 1;
        while (*start == ' ') ++start;
    }
    text = start;
    return text.size() <= 0xFFFF ? TAV_ERR_NONE : TAV_ERR_DISC_UNSUITABLE;
}

int write_track(FILE *fp, uint32_t *crc, BlockStore *store, uint16_t c, uint16_t hd,
                std::vector<uint8_t> &buf, uint16_t length, uint8_t *h)
{
    std::fill(buf.begin(), buf.end(), kFiller);
    TrackHeader *raw = nullptr;
    int err = vstore_get_track_header(store, &raw, c, hd);
    if (err) return err;
    TrackPtr t(raw);
    if (t) {
        void *data = nullptr;
        uint16_t got = 0;
        err = vstore_load_track_data(store, t.get(), &data, &got, length, VSTORE_GATHER_DATA);
        if (err) return err;
        BytePtr owned(static_cast<uint8_t *>(data));
        if (owned) std::memcpy(buf.data(), owned.get(), std::min<size_t>(got, buf.size()));
    }
    if (c == 0 && hd == 0) copy_boot_sector(store, h, buf.data(), static_cast<uint32_t>(buf.size()));
    return copyqm_pack_track(fp, crc, buf.data(), static_cast<uint32_t>(buf.size()));
}

int copyqm_save(VornInstance *vi, FILE *fp)
{
    CopyqmInstance *q = as_copyqm(vi);
    BlockStore *store = vi->store;
    Layout l;
    int err = layout_of(store, l);
    if (err) return err;

    tav_report("Analysing disc image");
    q->dd_tracks = q->hd_tracks = q->ed_tracks = 0;
    err = vstore_foreach_track(store, count_density, SIDES_ALT, q);
    tav_report_end();
    if (err) return err;

    tav_report("Compressing CopyQM file");
    uint8_t h[kHeaderSize];
    uint16_t got = kHeaderSize;
    err = vstore_get_keyed_block(store, kHeaderKey, h, &got);
    // A header the store holds but cannot give is not replaced by a fresh
    // one: the file would silently lose what it kept.
    if (err == TAV_ERR_OUT_OF_MEMORY || err == TAV_ERR_SYSTEM) {
        tav_report_end();
        return err;
    }
    if ((err && err != TAV_ERR_OVERRUN) || got < kHeaderSize) {
        const uint32_t kb = uint32_t(l.cylinders) * l.heads * l.track_bytes() / 1024;
        char description[kDescriptionLength];
        std::snprintf(description, sizeof description, "%luK %s-Sided",
                      static_cast<unsigned long>(kb), l.heads > 1 ? "Double" : "Single");
        fresh_header(h, description);
    }
    std::memcpy(h, kMagic, sizeof kMagic);
    vstore_put_le16(l.length, h + kOffSectorSize);
    vstore_put_le16(static_cast<uint16_t>(uint32_t(l.cylinders) * l.heads * l.sectors),
                    h + kOffTotalSectors);
    vstore_put_le16(l.sectors, h + kOffSectorsPerTrack);
    vstore_put_le16(l.heads, h + kOffHeads);
    h[kOffBlind] = 1;
    // The most frequent density; the lower one wins a tie, and with no
    // tracks counted the density stays as it was.
    const uint16_t counts[] = {q->dd_tracks, q->hd_tracks, q->ed_tracks};
    uint16_t most = 0;
    for (uint8_t d = 0; d < 3; ++d)
        if (counts[d] > most) {
            most = counts[d];
            h[kOffDensity] = d;
        }
    h[kOffCylindersUsed] = static_cast<uint8_t>(l.cylinders);
    h[kOffCylindersTotal] = static_cast<uint8_t>(l.cylinders);
    put_stamp(h, dos_stamp_now());
    h[kOffFirstSector] = static_cast<uint8_t>(l.lowest_id - 1);

    std::string comment;
    if ((err = comment_for(store, h, comment))) {
        tav_report_end();
        if (err != TAV_ERR_DISC_UNSUITABLE) return err;
        return vstore_refuse("CopyQM", tav_disc_name(&vi->head),
                             "the comment is longer than 65535 bytes");
    }
    q->comment_size = static_cast<uint16_t>(comment.size());
    vstore_put_le16(q->comment_size, h + kOffCommentSize);
    tav_report_end();

    tav_report("Writing CopyQM file");
    uint32_t crc = 0;
    err = write_exact(fp, h, kHeaderSize);
    if (!err) err = write_exact(fp, comment.data(), comment.size());
    std::vector<uint8_t> buf(l.track_bytes());
    for (uint16_t c = 0; !err && c < l.cylinders; ++c)
        for (uint16_t hd = 0; !err && hd < l.heads; ++hd)
            err = write_track(fp, &crc, store, c, hd, buf, l.length, h);
    tav_report_end();
    if (err) return err;

    tav_report("Finalizing");
    vstore_put_le32(crc, h + kOffCrc);
    set_check_byte(h);
    if (std::fseek(fp, 0, SEEK_SET) != 0) err = TAV_ERR_SYSTEM;
    if (!err) err = write_exact(fp, h, kHeaderSize);
    tav_report_end();
    return err;
}

// Appends one run count to out.
void put_count(std::vector<uint8_t> &out, int32_t n)
{
    uint8_t le[2];
    vstore_put_le16(static_cast<uint16_t>(static_cast<int16_t>(n)), le);
    out.insert(out.end(), le, le + 2);
}

void put_literal(std::vector<uint8_t> &out, const uint8_t *p, uint32_t n)
{
    while (n > 0) {
        const uint32_t run = std::min(n, kMaxRun);
        put_count(out, static_cast<int32_t>(run));
        out.insert(out.end(), p, p + run);
        p += run;
        n -= run;
    }
}

void put_repeat(std::vector<uint8_t> &out, uint8_t byte, uint32_t n)
{
    while (n > 0) {
        const uint32_t run = std::min(n, kMaxRun);
        put_count(out, -static_cast<int32_t>(run));
        out.push_back(byte);
        n -= run;
    }
}

const VornFormat kCopyqmFormat = {
    .cls = &tav_class_copyqm,
    .flags = VORN_FORMAT_SEEKS,
    .detect = copyqm_detect,
    .load = copyqm_load,
    .write_empty = copyqm_write_empty,
    .check = copyqm_check,
    .save = copyqm_save,
};

}  // namespace

void copyqm_crc_update(uint8_t byte, uint32_t *crc)
{
    *crc = crc_step(*crc, byte);
}

int copyqm_pack_track(FILE *fp, uint32_t *crc, const uint8_t *buf, uint32_t length)
{
    *crc = crc_block(*crc, buf, length);
    std::vector<uint8_t> out;
    out.reserve(length + length / 64 + 8);
    uint32_t literal = 0;   // where the pending literal run starts
    uint32_t i = 0;
    while (i + kRepeatMin - 1 < length) {
        const uint8_t b = buf[i];
        bool repeat = true;
        for (size_t k = 1; k < kRepeatMin; ++k) repeat = repeat && buf[i + k] == b;
        if (!repeat) {
            ++i;
            continue;
        }
        put_literal(out, buf + literal, i - literal);
        uint32_t end = i + kRepeatMin;
        while (end < length && buf[end] == b) ++end;
        put_repeat(out, b, end - i);
        i = literal = end;
    }
    put_literal(out, buf + literal, length - literal);
    return write_exact(fp, out.data(), out.size());
}

const DriverClass tav_class_copyqm = {
    .inst_size = tav_instance_size<CopyqmInstance>(),
    .parent = &tav_class_vorn,
    .names = "copyqm\0qm\0",
    .desc = "CopyQM file driver",
    .open = vorn_derived_open_slot<kCopyqmFormat>,
    .create = vorn_derived_create_slot<kCopyqmFormat>,
    .close = vorn_derived_close_slot<kCopyqmFormat>,
    // the disc operations are the VORN driver's, served from the store
};

}  // namespace tavrin
