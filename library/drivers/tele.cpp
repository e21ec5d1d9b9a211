// Teledisk images.
//
// Layout (little-endian):
//   file header, 12 bytes: signature "TD" ("td": advanced compression, which
//     the compression layer expands before this driver sees the file),
//     volume sequence, check byte, version, data rate (bit 7: FM), drive
//     type, stepping (bit 7: a comment block follows), DOS mode, sides,
//     CRC of bytes 0-9.
//   comment block: CRC, text length n, year - 1900, month 0-11, day, hour,
//     minute, second, then n bytes of code page 437 text whose line breaks
//     are zero bytes.
//   per track: sector count (0xFF ends the image), cylinder, head (bit 7:
//     FM), check byte; then per sector: ID cylinder, head, sector, size
//     code, flags, check byte, and unless the flags say there is none, a
//     data block: length (of what follows), encoding, data.
//   Encodings: 0 raw; 1 a repeat count and a two-byte pattern; 2 blocks of
//     (type, count): type 0 count literal bytes, type t a pattern of 2^t
//     bytes repeated count times.
//   The end marker: FF FF FF and its check byte (the count byte alone ends
//     the image; only zero bytes may follow the marker).  A file without
//     one, or with a second record for a track, is damaged.
// Quirks kept: the check bytes other than the header CRC are not verified;
// the data block length is not used to skip.  Comment line breaks: Teledisk
// itself ends each line with a zero byte; this library writes CR LF as two
// zero bytes and a lone LF as one, and writes a break literally where zero
// bytes would be ambiguous (after another break, at the end of the text),
// so that every comment reads back as it was.
#include "tele.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/boundary.h"
#include "tavrin/core/bytes.h"
#include "tavrin/codepage.h"
#include "tavrin/errors.h"
#include "tavrin/helpers.h"
#include "tavrin/store/limits.h"
#include "tavrin/report.h"
#include "tavrin/store.h"
#include "tavrin/td_crc.h"

namespace tavrin {

namespace {

// ---- layout ----

// File header.
constexpr size_t kSigOffset = 0;
constexpr size_t kVolumeOffset = 2;
constexpr size_t kCheckOffset = 3;
constexpr size_t kVersionOffset = 4;
constexpr size_t kRateOffset = 5;
constexpr size_t kDriveOffset = 6;
constexpr size_t kSteppingOffset = 7;
constexpr size_t kDosOffset = 8;
constexpr size_t kSidesOffset = 9;
constexpr size_t kCrcOffset = 10;
constexpr uint8_t kCommentPresent = 0x80;  // in the stepping byte
constexpr uint8_t kRateFm = 0x80;          // in the data rate byte
constexpr uint8_t kRateMask = 0x7F;
constexpr uint8_t kVersion = 21;
constexpr uint8_t kDefaultDriveType = 3;
// Header copy ("utd0"): signature at 0-1, file header bytes 2-9 at 3-10.
constexpr size_t kCopyShift = 1;
// Key of the store block that carries the header copy. tele_load puts it there and build_header
// looks it up again, so that the volume bytes and the drive type outlast the stay in the store.
const char kHeaderKey[4] = {'u', 't', 'd', '0'};

// Comment block head.
constexpr size_t kCommentHead = 10;
constexpr size_t kCommentLength = 2;
constexpr size_t kCommentDate = 4;  // year, month, day, hour, minute, second
constexpr int kYearBase = 1900;

// Track header.
constexpr size_t kTrackHeader = 4;
constexpr uint8_t kEndOfImage = 0xFF;
constexpr uint8_t kTrackFm = 0x80;  // in the head byte
// The seven bits that the FM flag leaves in the head byte. It serves as a mask when loading and as
// the upper limit when saving.
constexpr uint8_t kMaxHead = 0x7F;
constexpr uint16_t kMaxSectors = 254;  // 255 is the end marker
constexpr uint16_t kMaxCylinder = 255;
// The loader stops at the first 0xFF without comparing the other three bytes; the writer puts out
// all four.
constexpr uint8_t kEndMarker[kTrackHeader] = {0xFF, 0xFF, 0xFF, 0x34};

// Sector header.
constexpr size_t kSectorHeader = 6;
constexpr size_t kIdCylinder = 0, kIdHead = 1, kIdSector = 2, kIdSize = 3, kFlags = 4, kSectorCheck = 5;
constexpr uint8_t kFlagCrcError = 0x02;
constexpr uint8_t kFlagDeleted = 0x04;
// Unlike kFlagNoData this flag has no status bit in the store. It is written for an ID whose size
// code no data block can serve.
constexpr uint8_t kFlagSkipped = 0x10;  // no data block follows
constexpr uint8_t kFlagNoData = 0x20;   // no data block, no data
constexpr uint8_t kFlagNoIdMark = 0x40;
constexpr uint8_t kMaxSizeCode = 8;     // 32768 bytes: what a block length can count

// Store status bits the flags map to.
constexpr uint8_t kSt1MissingMark = 0x01;
constexpr uint8_t kSt1NoData = 0x04;
constexpr uint8_t kSt2CrcError = 0x20;
constexpr uint8_t kSt2Deleted = 0x40;

// Data block.
constexpr size_t kBlockHead = 3;  // length, encoding
constexpr uint8_t kEncRaw = 0, kEncPattern = 1, kEncRle = 2;
constexpr uint8_t kMaxPatternType = 8;  // 256-byte patterns
// The length counts what follows it: one byte of encoding, two of repeat count and two of pattern.
constexpr uint16_t kPatternBlockLength = 5;
// Counts in an encoding 2 block are single bytes, for literals and patterns alike, so longer runs
// need several blocks.
constexpr uint8_t kMaxRun = 255;

constexpr uint8_t kFiller = 0xF6;

// ---- helpers ----

using tavrin::write_exact;

// The file's one-byte checks are the low half of the 16-bit CRC; the high half is dropped by the
// cast.
uint8_t check_byte(const uint8_t *data, size_t n) { return static_cast<uint8_t>(td_crc16(data, n)); }

// The CRC covers bytes 0-9, signature included. Both signatures pass, so that a compressed file is
// recognised here and tele_load can say why it refuses it.
bool valid_header(const uint8_t h[TELE_HEADER_SIZE])
{
    bool sig = (h[0] == 'T' && h[1] == 'D') || (h[0] == 't' && h[1] == 'd');
    return sig && vstore_get_le16(h + kCrcOffset) == td_crc16(h, kCrcOffset);
}

// Reads from the image, counting the offset for the dump.  A file that ends
// early is corrupt; only a failing read is a system error.
struct Reader {
    FILE *fp;
    uint32_t offset = 0;
    const char *name = nullptr;   // once set, a file that ends too soon is reported

    int read(void *buf, size_t n)
    {
        const uint32_t at = offset;
        size_t got = std::fread(buf, 1, n, fp);
        offset += static_cast<uint32_t>(got);
        if (got == n) return TAV_ERR_NONE;
        if (name && !std::ferror(fp))
            tav_message("%s: Teledisk file ends at offset %u inside the %u bytes read from "
                        "offset %u\n",
                        name, offset, static_cast<unsigned>(n), at);
        return tavrin::short_read(fp);
    }
};

// tele_load calls this before it looks at the compression, so the dump shows the header of a
// compressed file too.
void dump_header(DumpFn dump, const uint8_t *h)
{
    tav_dump_heading(dump, "Teledisk file header");
    tav_dump_hex(dump, kSigOffset, h + kSigOffset, 2, "Magic number");
    tav_dump_hex(dump, kVolumeOffset, h + kVolumeOffset, 1, "Volume sequence");
    tav_dump_hex(dump, kCheckOffset, h + kCheckOffset, 1, "Volume ID");
    tav_dump_hex(dump, kVersionOffset, h + kVersionOffset, 1, "Version");
    tav_dump_hex(dump, kRateOffset, h + kRateOffset, 1, "Data rate");
    tav_dump_hex(dump, kDriveOffset, h + kDriveOffset, 1, "Drive type");
    tav_dump_hex(dump, kSteppingOffset, h + kSteppingOffset, 1, "%s",
                 (h[kSteppingOffset] & kCommentPresent) ? "Double track (comment present)"
                                                        : "Double track");
    tav_dump_hex(dump, kDosOffset, h + kDosOffset, 1, "DOS mode");
    tav_dump_hex(dump, kSidesOffset, h + kSidesOffset, 1, "Sides");
    tav_dump_hex(dump, kCrcOffset, h + kCrcOffset, 2, "Header CRC");
}

// ---- comment text ----

// Zero bytes inside the text are line breaks: a pair is CR LF, a single one
// LF; zero bytes at the end only end the text.
std::string comment_from_file(const uint8_t *text, size_t n)
{
    while (n > 0 && text[n - 1] == 0) --n;
    std::string out;
    out.reserve(n + 8);
    for (size_t i = 0; i < n;) {
        if (text[i] != 0) {
            out += static_cast<char>(text[i++]);
            continue;
        }
        size_t run = 0;
        while (i < n && text[i] == 0) ++run, ++i;
        // Pairs are taken first and an odd zero last: A 00 00 00 B has a run of 3 and becomes A CR
        // LF LF B. The order matters, since comment_to_file writes a lone LF as a single zero
        // byte.
        for (; run >= 2; run -= 2) out += "\r\n";
        if (run) out += '\n';
    }
    return out;
}

// The inverse of comment_from_file for every text without zero bytes.
std::vector<uint8_t> comment_to_file(const char *text)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; text[i];) {
        // Looking one character ahead is within the string, because text[i] is a CR and the
        // terminator can at most be the next one. A CR without LF is copied as an ordinary
        // character.
        bool crlf = text[i] == '\r' && text[i + 1] == '\n';
        bool lf = text[i] == '\n';
        if (!crlf && !lf) {
            out.push_back(static_cast<uint8_t>(text[i++]));
            continue;
        }
        size_t len = crlf ? 2 : 1;
        // For example A CR LF CR LF B becomes 41 00 00 0D 0A 42: the second break follows a zero
        // byte and stays literal. With A LF LF B, two zeros would read back as one CR LF, so the
        // result is 41 00 0A 42. At the end of the text zeros would be stripped by the loader.
        bool literal = (!out.empty() && out.back() == 0) || text[i + len] == '\0';
        for (size_t k = 0; k < len; ++k) out.push_back(literal ? static_cast<uint8_t>(text[i + k]) : 0);
        i += len;
    }
    return out;
}

int load_comment(TeleInstance *t, Reader &in, DumpFn dump)
{
    uint8_t head[kCommentHead];
    uint32_t at = in.offset;
    int err = in.read(head, sizeof head);
    if (err) return err;
    uint32_t n = vstore_get_le16(head + kCommentLength);
    // The extra byte keeps the buffer from being empty when the text length is 0. The length field
    // has 16 bits, so n is at most 65535 and the cast for the dump loses nothing.
    std::vector<uint8_t> text(n + 1, 0);
    if ((err = in.read(text.data(), n))) return err;

    const uint8_t *d = head + kCommentDate;
    // The remainders force damaged date bytes into two digits, and the month into 1-12, so the
    // stamp keeps the form that split_comment parses. The year lies between 1900 and 2155. The
    // bytes 87 4 17 9 5 30 give "[1987-05-17T09:05:30] ", 22 characters.
    int year = d[0] + kYearBase, month = d[1] % 12 + 1, day = d[2] % 100;
    int hour = d[3] % 100, minute = d[4] % 100, second = d[5] % 100;
    if (dump) {
        tav_dump_heading(dump, "Comment record");
        tav_dump_hex(dump, at, head, 2, "Comment CRC");
        tav_dump_hex(dump, at + 2, head + kCommentLength, 2, "Comment length");
        tav_dump_hex(dump, at + 4, d, 3, "Date: %04d-%02d-%02d", year, month, day);
        tav_dump_hex(dump, at + 7, d + 3, 3, "Time: %02d:%02d:%02d", hour, minute, second);
        tav_dump_hex(dump, at + kCommentHead, text.data(), static_cast<uint16_t>(n), "Comment");
    }

    std::string cp437 = comment_from_file(text.data(), n);
    // The conversion runs twice: without a buffer to learn the size, then straight into place
    // behind the stamp. The stamp is part of the stored comment, and split_comment takes it off
    // again when saving.
    int size = tav_cp437_to_utf8(cp437.c_str(), nullptr, -1);
    char stamp[32];
    int stamp_len = std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02dT%02d:%02d:%02d] ", year,
                                  month, day, hour, minute, second);
    std::vector<char> comment(static_cast<size_t>(stamp_len) + static_cast<size_t>(size) + 1);
    std::memcpy(comment.data(), stamp, static_cast<size_t>(stamp_len));
    tav_cp437_to_utf8(cp437.c_str(), comment.data() + stamp_len, -1);
    return vstore_put_comment(t->vorn.store, comment.data());
}

// ---- loader ----

int load_data(Reader &in, uint8_t *data, uint32_t length, uint32_t at, DumpFn dump)
{
    uint8_t head[kBlockHead];
    int err = in.read(head, sizeof head);
    if (err) return err;
    tav_dump_hex(dump, at, head, 2, "Sector data length");
    tav_dump_hex(dump, at + 2, head + 2, 1, "Sector data encoding");
    at += kBlockHead;

    switch (head[2]) {
    case kEncRaw:
        if ((err = in.read(data, length))) return err;
        tav_dump_hex(dump, at, data, static_cast<uint16_t>(length), "Uncompressed sector data");
        return TAV_ERR_NONE;

    case kEncPattern: {
        uint8_t rle[4];
        if ((err = in.read(rle, sizeof rle))) return err;
        uint32_t repeats = vstore_get_le16(rle);
        tav_dump_hex(dump, at, rle, 2, "RLE1: Repetitions = %u", static_cast<unsigned>(repeats));
        tav_dump_hex(dump, at + 2, rle + 2, 2, "RLE1: Pattern");
        // A count that falls short of the sector: the pattern fills it all.
        for (uint32_t i = 0; i < length; ++i) data[i] = rle[2 + (i & 1)];
        return TAV_ERR_NONE;
    }

    case kEncRle: {
        uint8_t piece[256];
        for (uint32_t pos = 0; pos < length;) {
            uint8_t block[2];
            uint32_t block_at = in.offset;
            if ((err = in.read(block, sizeof block))) return err;
            tav_dump_hex(dump, block_at, block, 1, "RLE2: Type");
            tav_dump_hex(dump, block_at + 1, block + 1, 1, "RLE2: Length");
            uint8_t type = block[0], count = block[1];
            if (type == 0) {
                if ((err = in.read(piece, count))) return err;
                tav_dump_hex(dump, block_at + 2, piece, count, "RLE2: Uncompressed data");
                uint32_t n = std::min<uint32_t>(count, length - pos);
                std::memcpy(data + pos, piece, n);
                pos += n;
                continue;
            }
            if (type > kMaxPatternType) {
                tav_message("%s: Teledisk block type %u at offset %u is unknown\n", in.name,
                            type, block_at);
                return TAV_ERR_IMAGE_CORRUPT;
            }
            uint32_t plen = 1u << type;
            if ((err = in.read(piece, plen))) return err;
            tav_dump_hex(dump, block_at + 2, piece, static_cast<uint16_t>(plen), "RLE2: Compressed data");
            for (uint32_t r = 0; r < count && pos < length; ++r) {
                uint32_t n = std::min(plen, length - pos);
                std::memcpy(data + pos, piece, n);
                pos += n;
            }
        }
        return TAV_ERR_NONE;
    }

    default:
        // Past the header's CRC: a damaged Teledisk file, not some other format.
        tav_message("Teledisk: Unsupported sector compression method %d!\n", head[2]);
        return TAV_ERR_IMAGE_CORRUPT;
    }
}

int tele_load_sector(TeleInstance *t, Reader &in, TrackHeader *track, uint16_t cylinder,
                     uint16_t head, uint16_t index, DumpFn dump)
{
    uint8_t h[kSectorHeader];
    uint32_t at = in.offset;
    int err = in.read(h, sizeof h);
    if (err) return err;
    if (dump) {
        tav_dump_heading(dump, "Sector header: Cylinder %d  Head %d  Sector %d", cylinder, head, index);
        static const char *const kLabels[kSectorHeader] = {"ID: Cylinder", "ID: Head", "ID: Sector",
                                                           "ID: Sector size", "Syndrome", "Header CRC"};
        for (size_t i = 0; i < kSectorHeader; ++i) tav_dump_hex(dump, at + i, h + i, 1, "%s", kLabels[i]);
    }

    SectorEntry &e = track->sectors[index];
    std::memset(&e, 0, sizeof e);
    e.id_cylinder = h[kIdCylinder];
    e.id_head = h[kIdHead];
    e.id_sector = h[kIdSector];
    e.size_code = h[kIdSize];
    uint8_t flags = h[kFlags];
    if (flags & kFlagCrcError) e.status2 |= kSt2CrcError;
    if (flags & kFlagDeleted) e.status2 |= kSt2Deleted;
    if (flags & kFlagNoData) e.status1 |= kSt1NoData;
    if (flags & kFlagNoIdMark) e.status1 |= kSt1MissingMark;
    e.filler = kFiller;

    bool has_data = !(flags & (kFlagSkipped | kFlagNoData));
    if (e.size_code > kMaxSizeCode) {
        // An ID with no sector size a data block could hold.
        if (has_data) {
            tav_message("%s: Teledisk sector at offset %u has data but size code %u\n",
                        t->vorn.filename, at, e.size_code);
            return TAV_ERR_IMAGE_CORRUPT;
        }
        return TAV_ERR_NONE;
    }
    uint32_t length = tav_psh_to_size(e.size_code);
    e.data_length = static_cast<uint16_t>(length);
    if (!has_data) return TAV_ERR_NONE;

    std::vector<uint8_t> data(length);
    if ((err = load_data(in, data.data(), length, at + kSectorHeader, dump))) return err;

    return vstore_keep_sector(t->vorn.store, &e, cylinder, head, data.data(),
                              static_cast<uint16_t>(length), 0);
}

// The file has one rate byte for the whole image, so every track of it gets the same rate. A value
// above 3 becomes unknown, and count_track then judges the track by its size.
uint8_t track_rate(uint8_t rate_byte)
{
    switch (rate_byte & kRateMask) {
    case 0:
    case 1: return TRACK_RATE_SD;
    case 2: return TRACK_RATE_HD;
    case 3: return TRACK_RATE_ED;
    default: return TRACK_RATE_UNKNOWN;
    }
}

int load_tracks(TeleInstance *t, Reader &in, const uint8_t *header, DumpFn dump)
{
    for (;;) {
        uint8_t th[kTrackHeader];
        uint32_t at = in.offset;
        size_t got = std::fread(th, 1, sizeof th, in.fp);
        in.offset += static_cast<uint32_t>(got);
        if (got < sizeof th) {
            if (std::ferror(in.fp)) return TAV_ERR_SYSTEM;
            // The end mark's count byte ends the image, whatever of the rest
            // of its head follows; a file without one was cut short.
            if (got > 0 && th[0] == kEndOfImage) return TAV_ERR_NONE;
            tav_message("%s: Teledisk file ends at offset %u without its end mark\n",
                        t->vorn.filename, in.offset);
            return TAV_ERR_IMAGE_CORRUPT;
        }
        uint16_t count = th[0];
        uint16_t cylinder = th[1];
        uint16_t head = th[2] & kMaxHead;
        bool fm = (header[kRateOffset] & kRateFm) || (th[2] & kTrackFm);
        if (dump) {
            tav_dump_heading(dump, "Track header");
            tav_dump_hex(dump, at, th, 1, "Track header: SPT      = %3d", static_cast<int8_t>(th[0]));
            tav_dump_hex(dump, at + 1, th + 1, 1, "Track header: Cylinder = %3d", cylinder);
            tav_dump_hex(dump, at + 2, th + 2, 1, "Track header: Head     = %3d %s", head,
                         (th[2] & kTrackFm) ? "FM" : "MFM");
            tav_dump_hex(dump, at + 3, th + 3, 1, "Track header: CRC");
        }
        if (th[0] == kEndOfImage) {
            // Only zero bytes may follow the end mark (an expanded advanced
            // compression file can end in a few); tracks behind it would be
            // lost to every reader and to the next write-back.
            int c;
            while ((c = std::getc(in.fp)) == 0) continue;
            if (c == EOF) return std::ferror(in.fp) ? TAV_ERR_SYSTEM : TAV_ERR_NONE;
            tav_message("%s: data at offset %u after the end mark at offset %u\n",
                        t->vorn.filename, in.offset, at);
            return TAV_ERR_IMAGE_CORRUPT;
        }

        if (vstore_has_track(t->vorn.store, cylinder, head)) {
            tav_message("%s: Teledisk track at offset %u is a second one for cylinder %u "
                        "head %u\n",
                        t->vorn.filename, at, cylinder, head);
            return TAV_ERR_IMAGE_CORRUPT;
        }
        tavrin::MallocPtr<TrackHeader> track(vstore_alloc_track_header(count));
        if (!track) return TAV_ERR_OUT_OF_MEMORY;
        track->rate = track_rate(header[kRateOffset]);
        track->mode = fm ? TRACK_MODE_FM : TRACK_MODE_MFM;
        track->filler = kFiller;
        track->gap3 = vstore_format_gap3(count);
        for (uint16_t i = 0; i < count; ++i) {
            int err = tele_load_sector(t, in, track.get(), cylinder, head, i, dump);
            if (err) return err;
        }
        int err = vstore_put_track_header(t->vorn.store, track.get(), cylinder, head);
        if (err) return err;
    }
}

// Looks at the header alone. A file too short for it, a failed read, a wrong signature and a wrong
// CRC all give the same rejection.
int tele_detect(FILE *fp)
{
    uint8_t h[TELE_HEADER_SIZE];
    if (std::fread(h, 1, sizeof h, fp) != sizeof h) return TAV_ERR_DISC_REJECTED;
    return valid_header(h) ? TAV_ERR_NONE : TAV_ERR_DISC_REJECTED;
}

int tele_load(VornInstance *self, FILE *fp, DumpFn dump)
{
    TeleInstance *t = reinterpret_cast<TeleInstance *>(self);
    Reader in{fp};
    uint8_t h[TELE_HEADER_SIZE];
    if (in.read(h, sizeof h) != TAV_ERR_NONE || !valid_header(h)) return TAV_ERR_DISC_REJECTED;

    std::memset(t->header_copy, 0, sizeof t->header_copy);
    t->header_copy[0] = h[0];
    t->header_copy[1] = h[1];
    std::memcpy(t->header_copy + kVolumeOffset + kCopyShift, h + kVolumeOffset, kCrcOffset - kVolumeOffset);
    dump_header(dump, h);

    if (h[0] == 't') {
        tav_message("Tavrin TD0 driver: Advanced compression not supported\n");
        return TAV_ERR_NOT_SUPPORTED;
    }
    int err = TAV_ERR_NONE;
    in.name = self->filename;
    if (h[kSteppingOffset] & kCommentPresent) err = load_comment(t, in, dump);
    if (!err) err = vstore_put_keyed_block(self->store, kHeaderKey, t->header_copy, sizeof t->header_copy);
    if (!err) err = load_tracks(t, in, h, dump);
    return err;
}

// ---- writer ----

int count_track(BlockStore *, uint16_t, uint16_t, const TrackHeader *track, void *context)
{
    TeleInstance *t = static_cast<TeleInstance *>(context);
    uint32_t total = 0;
    for (uint16_t i = 0; i < track->count; ++i) total += track->sectors[i].data_length;
    if (track->mode == TRACK_MODE_FM) {
        t->fm_tracks++;
        // FM stores about half as much on a track as MFM, so doubling lets both use the limits
        // below. An FM track of 10 sectors of 256 bytes counts as 5120.
        total *= 2;
    } else {
        t->mfm_tracks++;
    }
    // A rate recorded with the track decides. Otherwise the size does: 9 sectors of 512 bytes make
    // 4608 and count as SD, 18 make 9216 and count as HD, 36 make 18432 and count as ED.
    switch (track->rate) {
    case TRACK_RATE_SD: t->sd_tracks++; break;
    case TRACK_RATE_HD: t->hd_tracks++; break;
    case TRACK_RATE_ED: t->ed_tracks++; break;
    default:
        if (total <= 5632)
            t->sd_tracks++;
        else if (total <= 11264)
            t->hd_tracks++;
        else
            t->ed_tracks++;
    }
    return TAV_ERR_NONE;
}

// The first 128 << N bytes of the sector's first copy, filler behind.
int sector_data(BlockStore *store, const SectorEntry &e, std::vector<uint8_t> &data)
{
    // Filling the full size first means that a missing or short block still yields a whole sector.
    data.assign(tav_psh_to_size(e.size_code), e.filler);
    if (e.copies == 0 || e.data_offset == 0) return TAV_ERR_NONE;
    void *raw = nullptr;
    uint16_t len = 0;
    int err = vstore_get_block_alloc(store, e.data_offset, nullptr, &raw, &len);
    if (err) return err;
    tavrin::MallocPtr<uint8_t> block(static_cast<uint8_t *>(raw));
    // The copy is bounded by what the block holds, by the recorded length and by the sector size.
    // With three copies of 512 bytes in a block of 1536, the first 512 are taken.
    size_t n = std::min<size_t>({len, e.data_length, data.size()});
    std::memcpy(data.data(), block.get(), n);
    return TAV_ERR_NONE;
}

int write_sector(FILE *fp, BlockStore *store, const SectorEntry &e)
{
    uint8_t h[kSectorHeader] = {e.id_cylinder, e.id_head, e.id_sector, e.size_code, 0, 0};
    if (e.status2 & kSt2CrcError) h[kFlags] |= kFlagCrcError;
    if (e.status2 & kSt2Deleted) h[kFlags] |= kFlagDeleted;
    if (e.status1 & kSt1NoData) h[kFlags] |= kFlagNoData;
    if (e.status1 & kSt1MissingMark) h[kFlags] |= kFlagNoIdMark;
    if (!(h[kFlags] & kFlagNoData) && e.size_code > kMaxSizeCode) h[kFlags] |= kFlagSkipped;
    if (h[kFlags] & (kFlagNoData | kFlagSkipped)) {
        h[kSectorCheck] = check_byte(h, kSectorCheck);
        return write_exact(fp, h, sizeof h);
    }

    std::vector<uint8_t> data;
    int err = sector_data(store, e, data);
    if (err) return err;
    uint32_t size = static_cast<uint32_t>(data.size());
    h[kSectorCheck] = check_byte(data.data(), size);
    if ((err = write_exact(fp, h, sizeof h))) return err;

    bool pattern = true;
    for (uint32_t i = 2; i < size && pattern; ++i) pattern = data[i] == data[i & 1];
    uint8_t block[kBlockHead + 4];
    if (pattern) {
        vstore_put_le16(kPatternBlockLength, block);
        block[2] = kEncPattern;
        vstore_put_le16(static_cast<uint16_t>(size / 2), block + 3);
        block[5] = data[0];
        block[6] = data[1];
        return write_exact(fp, block, sizeof block);
    }
    // One pass into room for the longest coding (a literal block costs two
    // bytes more than it holds, a run less than it stands for).
    std::vector<uint8_t> rle(2 * size_t{size} + 4);
    uint32_t coded = tele_rle2_encode(data.data(), rle.data(), size);
    if (coded < size) {
        vstore_put_le16(static_cast<uint16_t>(coded + 1), block);
        block[2] = kEncRle;
        if ((err = write_exact(fp, block, kBlockHead))) return err;
        return write_exact(fp, rle.data(), coded);
    }
    vstore_put_le16(static_cast<uint16_t>(size + 1), block);
    block[2] = kEncRaw;
    if ((err = write_exact(fp, block, kBlockHead))) return err;
    return write_exact(fp, data.data(), size);
}

struct WriteContext {
    FILE *fp;
};

int write_track(BlockStore *store, uint16_t cylinder, uint16_t head, const TrackHeader *track,
                void *context)
{
    FILE *fp = static_cast<WriteContext *>(context)->fp;
    // The narrowing relies on the limits set by check_track. A count of 255 would read as the end
    // of the image, and a head above 127 would run into the FM bit.
    uint8_t th[kTrackHeader] = {static_cast<uint8_t>(track->count), static_cast<uint8_t>(cylinder),
                                static_cast<uint8_t>(head | (track->mode == TRACK_MODE_FM ? kTrackFm : 0)), 0};
    th[3] = check_byte(th, 3);
    int err = write_exact(fp, th, sizeof th);
    // An error from the track header keeps the loop from starting, and one from a sector ends it,
    // so the first error is what the caller gets.
    for (uint16_t i = 0; i < track->count && !err; ++i) err = write_sector(fp, store, track->sectors[i]);
    return err;
}

// Refuses a disc whose tracks or sectors a Teledisk file cannot hold.
int check_track(BlockStore *, uint16_t cylinder, uint16_t head, const TrackHeader *track,
                void *context)
{
    const char *why = nullptr;
    if (cylinder > kMaxCylinder || head > kMaxHead)
        why = "track position out of range";
    else if (track->count > kMaxSectors)
        why = "too many sectors on a track";
    for (uint16_t i = 0; i < track->count && !why; ++i) {
        const SectorEntry &e = track->sectors[i];
        // A sector marked as having no data, or one with neither copies nor a length, may have any
        // size code, as there is no length to compare.
        if ((e.status1 & kSt1NoData) || !(e.copies || e.data_length)) continue;
        if (e.size_code > kMaxSizeCode)
            why = "sector too large";
        // A sector holds the bytes its size code gives, no more, no fewer.
        else if (e.data_length != tav_psh_to_size(e.size_code))
            why = "a sector's length is not the one its size code gives";
    }
    if (!why) return TAV_ERR_NONE;
    // The first reason found is reported with its track position; context holds the disc's name,
    // handed in by tele_check.
    return vstore_refuse("Teledisk", static_cast<const char *>(context),
                         "cylinder %u head %u: %s", cylinder, head, why);
}

int tele_check(VornInstance *self)
{
    const char *name = tav_disc_name(&self->head);
    int err = vstore_foreach_track(self->store, check_track, SIDES_ALT, const_cast<char *>(name));
    if (err) return err;
    // A sector header keeps the whole ID and every status, but a sector
    // flagged as having no data has no data block; tracks are FM or MFM.
    StoreLimits limits{};
    limits.format = "Teledisk";
    limits.id_fixed = LIMIT_ID_SIZE;
    limits.statuses = LIMIT_STATUS_RECORDED | LIMIT_STATUS_DELETED | LIMIT_STATUS_CRC |
                      LIMIT_STATUS_NO_DATA | LIMIT_STATUS_NO_MARK;
    limits.modes = LIMIT_MODE_FM | LIMIT_MODE_MFM;
    return vstore_check_limits(self->store, &limits, name);
}

// Date and text of the comment to write.
struct CommentParts {
    // In the order and form of the file: years since 1900, month 0-11, day, hour, minute, second.
    // It stays zero if the clock cannot be read.
    uint8_t date[6] = {};
    std::string text;
};

CommentParts split_comment(const char *comment)
{
    CommentParts parts;
    int v[6];
    // sscanf returns 6 once the six numbers are converted, whether or not the closing bracket
    // follows, so the bracket is searched for separately below.
    if (std::sscanf(comment, "[%d-%d-%dT%d:%d:%d]", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) == 6) {
        // Undoes the shifts made by load_comment: 1987 and 5 become 87 and 4. The struct tm in the
        // other branch already counts its year from 1900 and its month from 0 and is taken as it
        // is.
        v[0] -= kYearBase;
        v[1] -= 1;
        for (int i = 0; i < 6; ++i) parts.date[i] = static_cast<uint8_t>(v[i]);
        const char *close = std::strchr(comment, ']');
        if (close) {
            // The blank that load_comment puts behind the stamp is dropped here, together with any
            // further spaces before the text.
            comment = close + 1;
            while (*comment == ' ') ++comment;
        }
    } else {
        std::time_t now = std::time(nullptr);
        std::tm tm{};
        if (now != static_cast<std::time_t>(-1) && localtime_r(&now, &tm)) {
            int w[6] = {tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
            for (int i = 0; i < 6; ++i) parts.date[i] = static_cast<uint8_t>(w[i]);
        }
    }
    parts.text = comment;
    return parts;
}

int write_comment(FILE *fp, const char *comment)
{
    CommentParts parts = split_comment(comment);
    int size = tav_utf8_to_cp437(parts.text.c_str(), nullptr, -1);
    // At least one zero byte, so that comment_to_file finds a terminated string even if the size
    // comes back as zero or negative.
    std::vector<char> cp437(static_cast<size_t>(size > 0 ? size : 1), '\0');
    tav_utf8_to_cp437(parts.text.c_str(), cp437.data(), -1);
    std::vector<uint8_t> text = comment_to_file(cp437.data());
    // The text length is a 16-bit field. Zero bytes for breaks do not shorten the text, since each
    // character of a break gives one byte.
    if (text.size() > 0xFFFF) return TAV_ERR_DISC_UNSUITABLE;

    std::vector<uint8_t> block(kCommentHead);
    vstore_put_le16(static_cast<uint16_t>(text.size()), &block[kCommentLength]);
    std::memcpy(&block[kCommentDate], parts.date, sizeof parts.date);
    block.insert(block.end(), text.begin(), text.end());
    // The CRC runs from the length field to the end of the text and leaves itself out, so it has
    // to be computed after everything else is in place. For a text of 5 bytes it covers 13 of the
    // block's 15.
    vstore_put_le16(td_crc16(&block[kCommentLength], block.size() - kCommentLength), &block[0]);
    return write_exact(fp, block.data(), block.size());
}

// The header values a new file is written with, from the store.
int build_header(TeleInstance *t, uint8_t h[TELE_HEADER_SIZE], bool has_comment)
{
    BlockStore *store = t->vorn.store;
    // The defaults come first; the stored copy and then the values computed from the tracks are
    // laid over them.
    tele_default_header(h);
    bool have_copy = false;
    uint32_t offset = 0;
    if (const StoreDirectory *dir = vstore_directory(store)) vstore_dir_lookup(dir, kHeaderKey, &offset);
    if (offset) {
        // Start from the default header's values so that a short block
        // leaves nothing undefined.
        uint8_t copy[TELE_HEADER_SIZE] = {};
        std::memcpy(copy + kVolumeOffset + kCopyShift, h + kVolumeOffset, kCrcOffset - kVolumeOffset);
        uint16_t len = sizeof copy;
        int err = vstore_get_block(store, offset, nullptr, copy, &len);
        // An overrun is tolerated because a longer block still supplies the bytes that are used
        // here.
        if (err && err != TAV_ERR_OVERRUN) return err;
        // An empty block counts as no copy, so the drive type is then chosen from the disc's size
        // below.
        if (len > 0) {
            have_copy = true;
            // Bytes 2-9 are replaced and the signature is not, so the file is written as
            // uncompressed "TD" whatever the copy says.
            std::memcpy(h + kVolumeOffset, copy + kVolumeOffset + kCopyShift, kCrcOffset - kVolumeOffset);
        }
    }

    StoreStats stats;
    int err = vstore_get_stats(store, &stats);
    if (err) return err;
    h[kVersionOffset] = kVersion;
    // The counters live in the instance, so without this reset a second save would add to the
    // tracks counted by the first.
    t->fm_tracks = t->mfm_tracks = t->sd_tracks = t->hd_tracks = t->ed_tracks = 0;
    if ((err = vstore_foreach_track(store, count_track, SIDES_ALT, t))) return err;

    uint8_t rate = h[kRateOffset] & kRateMask;
    // HD needs more tracks than SD and at least as many as ED; ED must exceed both. In all other
    // cases, such as 40 SD and 40 HD tracks, a kept rate of 0 or 1 stays and a higher one becomes
    // 0.
    if (t->hd_tracks > t->sd_tracks && t->hd_tracks >= t->ed_tracks)
        rate = 2;
    else if (t->ed_tracks > t->sd_tracks && t->ed_tracks > t->hd_tracks)
        rate = 3;
    else if (rate > 1)
        rate = 0;
    // The loader applies this flag to every track, so it is set for a disc with FM tracks alone.
    // On a mixed disc the bit in each track header tells them apart.
    if (t->fm_tracks && !t->mfm_tracks) rate |= kRateFm;
    h[kRateOffset] = rate;

    // A drive type from the stored copy is kept. Otherwise 9 sectors of 512 bytes (4608) give 1 on
    // a disc ending at cylinder 39 and 3 on one ending at 79; 15 sectors (7680) give 2 and 18
    // (9216) give 4.
    if (!have_copy) {
        uint32_t size = uint32_t(stats.max_sectors) * stats.max_length;
        if (rate & kRateFm) size *= 2;
        if (stats.max_cylinder < 44 && size <= 5120)
            h[kDriveOffset] = 1;
        else if (size <= 5120)
            h[kDriveOffset] = 3;
        else if (size <= 8192)
            h[kDriveOffset] = 2;
        else
            h[kDriveOffset] = 4;
    }
    // The flag must agree with what tele_save writes next, or the loader would take a track header
    // for a comment or the reverse. The other stepping bits are left alone.
    if (has_comment)
        h[kSteppingOffset] |= kCommentPresent;
    else
        h[kSteppingOffset] &= static_cast<uint8_t>(~kCommentPresent);
    h[kDosOffset] = 0;
    // What counts is whether more than one head occurs, so a disc using head 1 alone is written as
    // having one side.
    h[kSidesOffset] = stats.max_head == stats.min_head ? 1 : 2;
    // Computed last, because the fields changed above have made the CRC of the default header
    // stale, and the loader rejects a header whose CRC does not match.
    vstore_put_le16(td_crc16(h, kCrcOffset), h + kCrcOffset);
    return TAV_ERR_NONE;
}

int tele_save(VornInstance *self, FILE *fp)
{
    TeleInstance *t = reinterpret_cast<TeleInstance *>(self);
    char *raw_comment = nullptr;
    int err = vstore_get_comment(self->store, &raw_comment);
    if (err) return err;
    // Takes ownership, so the comment is freed on every return below. A null pointer means that
    // there is no comment.
    tavrin::MallocPtr<char> comment(raw_comment);

    uint8_t h[TELE_HEADER_SIZE];
    // The header is complete before the first byte goes out, as it depends on counts over all
    // tracks. The file order that follows, comment, tracks, end marker, is the one the loader
    // reads.
    if ((err = build_header(t, h, comment != nullptr))) return err;
    if ((err = write_exact(fp, h, sizeof h))) return err;
    if (comment && (err = write_comment(fp, comment.get()))) return err;
    WriteContext ctx{fp};
    if ((err = vstore_foreach_track(self->store, write_track, SIDES_ALT, &ctx))) return err;
    return write_exact(fp, kEndMarker, sizeof kEndMarker);
}

// A header without tracks or end marker is a complete empty image, since load_tracks accepts the
// end of the file in place of a track header.
int tele_write_empty(VornInstance *, FILE *fp)
{
    uint8_t h[TELE_HEADER_SIZE];
    tele_default_header(h);
    return write_exact(fp, h, sizeof h);
}

const VornFormat kTeleFormat = {
    .cls = &tav_class_tele,
    .save_message = "Writing Teledisk file",
    .detect = tele_detect,
    .load = tele_load,
    .write_empty = tele_write_empty,
    .check = tele_check,
    .save = tele_save,
};

}  // namespace

void tele_default_header(uint8_t h[TELE_HEADER_SIZE])
{
    std::memset(h, 0, TELE_HEADER_SIZE);
    h[0] = 'T';
    h[1] = 'D';
    h[kVolumeOffset] = 0;
    h[kCheckOffset] = static_cast<uint8_t>(std::rand() & 0xFF);
    h[kVersionOffset] = kVersion;
    h[kRateOffset] = 0;
    h[kDriveOffset] = kDefaultDriveType;
    h[kSteppingOffset] = 0;
    h[kDosOffset] = 0;
    h[kSidesOffset] = 1;
    vstore_put_le16(td_crc16(h, kCrcOffset), h + kCrcOffset);
}

namespace {

// How often the two bytes at data repeat back to back, at most 255 times.
uint32_t tele_rle_match(uint32_t available, const uint8_t *data)
{
    // Fewer than two bytes make no pair, and the result 0 sends the caller to the literal path.
    // From here on the first pair counts as one occurrence.
    if (available < 2) return 0;
    uint32_t count = 1;
    // The length test stands before the reads, so no byte beyond available is touched. Seven equal
    // bytes give 3, and the odd one is left to the caller.
    while (count < kMaxRun && (count + 1) * 2 <= available && data[count * 2] == data[0] &&
           data[count * 2 + 1] == data[1])
        ++count;
    return count;
}

}  // namespace

uint32_t tele_rle2_encode(const uint8_t *data, uint8_t *out, uint32_t length)
{
    uint32_t n = 0;
    uint32_t literal_count_at = 0;  // the open literal block's count byte
    uint32_t literal_count = 0;     // bytes in it; 0: no block open
    for (uint32_t pos = 0; pos < length;) {
        uint32_t repeats = tele_rle_match(length - pos, data + pos);
        if (repeats > 3) {
            if (out) {
                out[n] = 1;
                out[n + 1] = static_cast<uint8_t>(repeats);
                out[n + 2] = data[pos];
                out[n + 3] = data[pos + 1];
            }
            n += 4;
            pos += repeats * 2;
            literal_count = 0;
            continue;
        }
        // Literal bytes up to the next place where a run starts, as many as
        // the open block (or a new one) can still take.
        if (literal_count == 0) {
            if (out) out[n] = 0;
            literal_count_at = n + 1;
            n += 2;
        }
        uint32_t end = pos + 1;
        const uint32_t limit = std::min<uint32_t>(length, pos + (kMaxRun - literal_count));
        // A run starts where the next two bytes come three more times.
        auto run_at = [&](uint32_t p) {
            const uint8_t *d = data + p;
            return length - p >= 8 && d[2] == d[0] && d[3] == d[1] && d[4] == d[0] &&
                   d[5] == d[1] && d[6] == d[0] && d[7] == d[1];
        };
        while (end < limit) {
            // Eight places at once: where no byte equals the one two
            // places on, no run starts.
            if (end + 8 <= limit && end + 10 <= length) {
                uint64_t x, y;
                std::memcpy(&x, data + end, 8);
                std::memcpy(&y, data + end + 2, 8);
                const uint64_t z = x ^ y;
                if (((z - 0x0101010101010101ull) & ~z & 0x8080808080808080ull) == 0) {
                    end += 8;
                    continue;
                }
            }
            if (run_at(end)) break;
            ++end;
        }
        const uint32_t k = end - pos;
        if (out) std::memcpy(out + n, data + pos, k);
        n += k;
        pos = end;
        literal_count += k;
        if (out) out[literal_count_at] = static_cast<uint8_t>(literal_count);
        if (literal_count == kMaxRun) literal_count = 0;
    }
    return n;
}

const DriverClass tav_class_tele = {
    .inst_size = tav_instance_size<TeleInstance>(),
    .parent = &tav_class_vorn,
    .names = "tele\0teledisk\0TD0\0td0\0",
    .desc = "TeleDisk file driver",
    .open = vorn_derived_open_slot<kTeleFormat>,
    .create = vorn_derived_create_slot<kTeleFormat>,
    .close = vorn_derived_close_slot<kTeleFormat>,
    // the disc operations are the VORN driver's, served from the store
};

}  // namespace tavrin
