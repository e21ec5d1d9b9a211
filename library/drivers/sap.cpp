// SAP image files (Thomson discs).
//
//   header, 66 bytes:
//     0  drive type: bit 7 two sides, bit 1 40 tracks a side (else 80),
//        bit 0 MFM; bits 2-6 are always 0
//     1  the format's 65-character signature text, no NUL
//   tracks: 40 or 80 per side, all of side 0 by cylinder, then all of side 1
//   (out and out), each exactly 16 sector records:
//     0  size code in bits 0-1: 0 = 256 bytes, 1 = 128, 2 = 1024, 3 = 512
//     1  protection (ignored; written as 0)
//     2  ID cylinder       3  ID sector
//     4  the n data bytes, each XORed with 0xB3
//     4 + n  CRC, big-endian, over bytes 0-3 and the plain data
//
// A record with a wrong CRC loads as a data error and keeps its stored CRC
// as two trailing bytes, so that it is written back just as it was.  The
// writer lays out every track position of the 40- or 80-track layout it
// announces (positions with no stored track get blank sectors 1-16), and it
// refuses a disc the layout cannot hold rather than drop part of it, and a
// track that would not come back as it was: one of fewer than 16 sectors,
// or one whose mode the reader would not give it (FM where most sectors
// are of 128 bytes).
#include "sap.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>

#include "tavrin/boundary.h"
#include "tavrin/helpers.h"
#include "tavrin/store/limits.h"
#include "tavrin/tavrin.h"

namespace tavrin {

namespace {

// ---- layout ----

constexpr char kSignature[] = "SYSTEME D'ARCHIVAGE PUKALL S.A.P. (c) Alexandre PUKALL Avril 1998";
constexpr size_t kSignatureLength = sizeof kSignature - 1;
constexpr size_t kDriveTypeOffset = 0;
constexpr size_t kSignatureOffset = 1;
constexpr size_t kHeaderLength = kSignatureOffset + kSignatureLength;
static_assert(kHeaderLength == 66, "SAP header is 66 bytes");

constexpr uint8_t kDriveTwoSides = 0x80;
constexpr uint8_t kDrive40Tracks = 0x02;
constexpr uint8_t kDriveMfm = 0x01;
constexpr uint8_t kDriveReserved = 0x7C;   // bits 2-6
constexpr uint16_t kTracks40 = 40;
constexpr uint16_t kTracks80 = 80;

constexpr uint16_t kSectorsPerTrack = 16;
constexpr size_t kRecSize = 0;
constexpr size_t kRecProtection = 1;
constexpr size_t kRecCylinder = 2;
constexpr size_t kRecSector = 3;
constexpr size_t kRecHeadLength = 4;
constexpr size_t kCrcLength = 2;
constexpr uint8_t kSizeCodeMask = 0x03;
constexpr uint8_t kDataMask = 0xB3;
constexpr uint16_t kMaxSectorLength = 1024;
constexpr size_t kMaxRecord = kRecHeadLength + kMaxSectorLength + kCrcLength;

// By the record's size code: the sector length and gap 3 of its track.
struct SizeEntry {
    uint16_t length;
    uint8_t gap3;
};
constexpr SizeEntry kSizes[4] = {{256, 54}, {128, 27}, {1024, 116}, {512, 84}};
constexpr uint8_t kCode128 = 1;
// Record size code by the store's size code N (128 << N bytes).
constexpr uint8_t kCodeForPsh[4] = {1, 0, 3, 2};
constexpr uint8_t kBlankCode = 0;          // made-up records: 256 bytes
constexpr uint8_t kBlankFiller = 0xE5;
constexpr uint8_t kTrackFiller = 0xE5;
constexpr uint8_t kDataError = 0x20;       // status 1 and status 2

constexpr uint16_t kCrcTable[16] = {
    0x0000, 0x1081, 0x2102, 0x3183, 0x4204, 0x5285, 0x6306, 0x7387,
    0x8408, 0x9489, 0xA50A, 0xB58B, 0xC60C, 0xD68D, 0xE70E, 0xF78F,
};

using TrackPtr = tavrin::MallocPtr<TrackHeader>;
using tavrin::read_exact;
using tavrin::write_exact;

// The 65-character text is the signature; the drive type's unused bits are
// the loader's to check, so that a file with the text and a damaged drive
// type is reported as a damaged SAP file.
bool valid_header(const uint8_t *h)
{
    return std::memcmp(h + kSignatureOffset, kSignature, kSignatureLength) == 0;
}

uint16_t track_count(uint8_t drive_type)
{
    uint16_t tracks = (drive_type & kDrive40Tracks) ? kTracks40 : kTracks80;
    return (drive_type & kDriveTwoSides) ? static_cast<uint16_t>(2 * tracks) : tracks;
}

// ---- loader ----

int sap_detect(FILE *fp)
{
    uint8_t h[kHeaderLength];
    if (std::fread(h, 1, sizeof h, fp) != sizeof h || !valid_header(h))
        return TAV_ERR_DISC_REJECTED;
    return TAV_ERR_NONE;
}

// Loads the 16 records of track number t, stored for cylinder c, head h.
int sap_load_track(VornInstance *vi, FILE *fp, DumpFn dump, uint16_t t, uint16_t c, uint16_t h,
                   uint8_t drive_type)
{
    tav_dump_heading(dump, "Track %d (Cylinder %d head %d)", t, c, h);
    TrackPtr track(vstore_alloc_track_header(kSectorsPerTrack));
    if (!track) return TAV_ERR_OUT_OF_MEMORY;
    track->mode = (drive_type & kDriveMfm) ? TRACK_MODE_MFM : TRACK_MODE_FM;
    track->rate = TRACK_RATE_UNKNOWN;
    track->filler = kTrackFiller;
    unsigned small = 0, other = 0;

    uint8_t rec[kMaxRecord];
    for (uint16_t i = 0; i < kSectorsPerTrack; ++i) {
        const off_t at = ftello(fp);
        if (at < 0) return TAV_ERR_SYSTEM;
        const uint32_t p = static_cast<uint32_t>(at);
        int err = read_exact(fp, rec, kRecHeadLength);
        if (err) return err;
        tav_dump_hex(dump, p + kRecSize, &rec[kRecSize], 1, "Sector %d size", i);
        tav_dump_hex(dump, p + kRecProtection, &rec[kRecProtection], 1, "Sector %d protection", i);
        tav_dump_hex(dump, p + kRecCylinder, &rec[kRecCylinder], 1, "Sector %d cylinder ID", i);
        tav_dump_hex(dump, p + kRecSector, &rec[kRecSector], 1, "Sector %d sector ID", i);

        const uint8_t code = rec[kRecSize] & kSizeCodeMask;
        const uint16_t n = kSizes[code].length;
        track->gap3 = kSizes[code].gap3;
        if (code == kCode128)
            ++small;
        else
            ++other;

        uint8_t *data = rec + kRecHeadLength;
        if ((err = read_exact(fp, data, n + kCrcLength))) return err;
        tav_dump_hex(dump, p + kRecHeadLength, data, n, "Sector %d data", i);
        for (uint16_t k = 0; k < n; ++k) data[k] ^= kDataMask;
        const uint16_t stored = tav_get_be16(data + n);
        const bool crc_ok = sap_crc16(kRecHeadLength + n, rec) == stored;
        tav_dump_hex(dump, p + kRecHeadLength + n, data + n, kCrcLength, "Sector %d CRC %s", i,
                     crc_ok ? "" : "bad");

        SectorEntry &e = track->sectors[i];
        if (!crc_ok) {
            e.status1 |= kDataError;
            e.status2 |= kDataError;
        }
        e.id_cylinder = rec[kRecCylinder];
        e.id_head = static_cast<uint8_t>(h);
        e.id_sector = rec[kRecSector];
        e.size_code = tav_size_to_psh(n);
        e.data_length = n;
        // A bad CRC stays with the data, so that the sector is written back
        // as it was read.
        e.filler = kTrackFiller;
        if ((err = vstore_keep_sector(vi->store, &e, e.id_cylinder, h, data, n,
                                      crc_ok ? 0 : kCrcLength)))
            return err;
        track->mode = (small > other || other == 0) ? TRACK_MODE_FM : TRACK_MODE_MFM;
    }
    return vstore_put_track_header(vi->store, track.get(), c, h);
}

int sap_load(VornInstance *vi, FILE *fp, DumpFn dump)
{
    uint8_t header[kHeaderLength];
    if (std::fread(header, 1, sizeof header, fp) != sizeof header || !valid_header(header))
        return TAV_ERR_DISC_REJECTED;
    const uint8_t drive_type = header[kDriveTypeOffset];
    tav_dump_heading(dump, "SAP disk image");
    tav_dump_hex(dump, kDriveTypeOffset, &header[kDriveTypeOffset], 1, "Drive type");
    tav_dump_hex(dump, kSignatureOffset, &header[kSignatureOffset], kSignatureLength,
                 "Magic number");
    if (drive_type & kDriveReserved) {
        tav_message("%s: SAP drive type 0x%02x at offset %u has unused bits set\n",
                    vi->filename, drive_type, static_cast<unsigned>(kDriveTypeOffset));
        return TAV_ERR_IMAGE_CORRUPT;
    }

    const uint16_t tracks = track_count(drive_type);
    const bool two_sides = (drive_type & kDriveTwoSides) != 0;
    for (uint16_t t = 0; t < tracks; ++t) {
        const bool side1 = two_sides && 2u * t >= tracks;
        const uint16_t c = side1 ? static_cast<uint16_t>(t - tracks / 2) : t;
        const uint16_t h = side1 ? 1 : 0;
        int err = sap_load_track(vi, fp, dump, t, c, h, drive_type);
        if (err) {
            if (err == TAV_ERR_IMAGE_CORRUPT)
                tav_message("%s: SAP file ends inside track %u\n", vi->filename, t);
            return err;
        }
    }
    // The drive type gives the number of tracks: more of them behind the
    // last one are a damaged drive type, not bytes to pass over.
    const off_t end = ftello(fp);
    if (end < 0) return TAV_ERR_SYSTEM;
    if (std::getc(fp) != EOF) {
        tav_message("%s: data at offset %lld after the %u tracks that the drive type gives\n",
                    vi->filename, static_cast<long long>(end), tracks);
        return TAV_ERR_IMAGE_CORRUPT;
    }
    return std::ferror(fp) ? TAV_ERR_SYSTEM : TAV_ERR_NONE;
}

// ---- writer ----

struct Layout {
    uint16_t cylinders;   // 40 or 80
    uint16_t heads;       // 1 or 2
};

// Refuses, before the image is touched, a disc that SAP cannot hold whole.
int sap_check_track(BlockStore *, uint16_t cylinder, uint16_t head, const TrackHeader *t,
                    void *context)
{
    const char *name = static_cast<const char *>(context);
    if (cylinder >= kTracks80 || head > 1)
        return vstore_refuse("SAP", name,
                             "track at cylinder %u head %u is outside what SAP can hold "
                             "(cylinders 0-%u, heads 0-1)",
                             cylinder, head, kTracks80 - 1);
    if (t->count > kSectorsPerTrack)
        return vstore_refuse("SAP", name,
                             "cylinder %u head %u has %u sectors; SAP holds %u on a track",
                             cylinder, head, t->count, kSectorsPerTrack);
    // Every track of the file holds 16 records: a track of fewer sectors
    // would come back with sectors it never had.
    if (t->count < kSectorsPerTrack)
        return vstore_refuse("SAP", name,
                             "cylinder %u head %u has %u sectors; every SAP track holds %u",
                             cylinder, head, t->count, kSectorsPerTrack);
    unsigned small = 0;
    for (uint16_t i = 0; i < t->count; ++i) {
        const SectorEntry &e = t->sectors[i];
        const uint16_t psh = tav_size_to_psh(e.data_length);
        const bool sap_length = psh < std::size(kCodeForPsh) &&
                                e.data_length == kSizes[kCodeForPsh[psh]].length;
        if (!sap_length)
            return vstore_refuse("SAP", name,
                                 "sector %u of cylinder %u head %u holds %u bytes; SAP sectors "
                                 "are 128, 256, 512 or 1024 bytes",
                                 e.id_sector, cylinder, head, e.data_length);
        if (e.size_code != psh)
            return vstore_refuse("SAP", name,
                                 "sector %u of cylinder %u head %u has size code %u for %u bytes; "
                                 "SAP records the size code of the length",
                                 e.id_sector, cylinder, head, e.size_code, e.data_length);
        if (kCodeForPsh[psh] == kCode128) ++small;
    }
    // The file keeps no recording mode: a track reads back as FM when most
    // of its sectors are of 128 bytes, else as MFM.
    const unsigned other = t->count - small;
    const uint8_t mode = (small > other || other == 0) ? TRACK_MODE_FM : TRACK_MODE_MFM;
    if ((t->mode == TRACK_MODE_FM || t->mode == TRACK_MODE_MFM) && t->mode != mode)
        return vstore_refuse("SAP", name,
                             "cylinder %u head %u is recorded in %s, and SAP gives a track of "
                             "%s sectors %s",
                             cylinder, head, t->mode == TRACK_MODE_FM ? "FM" : "MFM",
                             mode == TRACK_MODE_FM ? "mostly 128-byte" : "these",
                             mode == TRACK_MODE_FM ? "FM" : "MFM");
    return TAV_ERR_NONE;
}

int sap_check(VornInstance *vi)
{
    const char *name = tav_disc_name(&vi->head);
    int err = vstore_foreach_track(vi->store, sap_check_track, SIDES_OUTOUT,
                                   const_cast<char *>(name));
    if (err) return err;
    // A record keeps the ID cylinder and sector; the ID head is the side,
    // the size code the length's, and the one status a data error.
    StoreLimits limits{};
    limits.format = "SAP";
    limits.id_fixed = LIMIT_ID_HEAD | LIMIT_ID_SIZE;
    limits.statuses = LIMIT_STATUS_RECORDED | LIMIT_STATUS_CRC;
    limits.modes = LIMIT_MODE_FM | LIMIT_MODE_MFM;
    limits.extras = LIMIT_EXTRA_TRAILING;   // the CRC a sector came with
    return vstore_check_limits(vi->store, &limits, name);
}

// Writes the 16 records of the track at (cylinder, head); an empty track
// (or none stored there) gets blank sectors numbered from 1.
int sap_write_track(BlockStore *store, uint16_t cylinder, uint16_t, const TrackHeader *t,
                    void *context)
{
    FILE *fp = static_cast<FILE *>(context);
    uint8_t highest = 0;
    uint8_t last_cylinder = static_cast<uint8_t>(cylinder);
    const uint16_t count = t ? t->count : 0;
    uint8_t rec[kMaxRecord];
    for (uint16_t i = 0; i < kSectorsPerTrack; ++i) {
        std::memset(rec, 0, sizeof rec);
        uint8_t *data = rec + kRecHeadLength;
        uint16_t n;
        bool keep_crc = false;
        bool bad_crc = false;   // a data error: the CRC written must not match
        if (i < count) {
            const SectorEntry &e = t->sectors[i];
            bad_crc = ((e.status1 | e.status2) & kDataError) != 0;
            const uint8_t code =
                e.size_code < std::size(kCodeForPsh) ? kCodeForPsh[e.size_code] : kBlankCode;
            n = kSizes[code].length;
            rec[kRecSize] = code;
            rec[kRecCylinder] = e.id_cylinder;
            rec[kRecSector] = e.id_sector;
            last_cylinder = e.id_cylinder;
            if (e.id_sector > highest) highest = e.id_sector;
            if (e.copies == 0 || e.data_offset == 0) {
                std::memset(data, e.filler, n);
            } else {
                const bool trailing = e.trailing >= kCrcLength;
                uint16_t got = static_cast<uint16_t>(n + (trailing ? kCrcLength : 0));
                const uint16_t want = got;
                int err = vstore_get_block(store, e.data_offset, nullptr, data, &got);
                if (err && err != TAV_ERR_OVERRUN) return err;
                keep_crc = trailing && (e.status2 & kDataError) && got >= want;
            }
        } else {
            n = kSizes[kBlankCode].length;
            rec[kRecSize] = kBlankCode;
            rec[kRecCylinder] = last_cylinder;
            rec[kRecSector] = ++highest;
            std::memset(data, kBlankFiller, n);
        }
        const uint16_t crc = sap_crc16(kRecHeadLength + n, rec);
        for (uint16_t k = 0; k < n; ++k) data[k] ^= kDataMask;
        // A data error is recorded as a CRC that does not match: the one
        // the sector came with, else the complement of the right one.
        if (keep_crc && tav_get_be16(data + n) == crc) keep_crc = false;
        if (!keep_crc) tav_put_be16(bad_crc ? static_cast<uint16_t>(~crc) : crc, data + n);
        int err = write_exact(fp, rec, kRecHeadLength + n + kCrcLength);
        if (err) return err;
    }
    return TAV_ERR_NONE;
}

int sap_save(VornInstance *vi, FILE *fp)
{
    StoreStats stats;
    int err = vstore_get_stats(vi->store, &stats);
    if (err) return err;
    SapModeCounts modes{};
    if ((err = vstore_foreach_track(vi->store, sap_count_modes, SIDES_OUTOUT, &modes))) return err;

    // An empty store is written as a blank single-sided 80-track disc.
    Layout layout{kTracks80, 1};
    if (!stats.empty) {
        if (stats.max_cylinder < kTracks40) layout.cylinders = kTracks40;
        if (stats.max_head > 0) layout.heads = 2;
    }
    uint8_t header[kHeaderLength];
    header[kDriveTypeOffset] = 0;
    if (layout.cylinders == kTracks40) header[kDriveTypeOffset] |= kDrive40Tracks;
    if (layout.heads == 2) header[kDriveTypeOffset] |= kDriveTwoSides;
    if (modes.fm == 0 || modes.mfm > modes.fm) header[kDriveTypeOffset] |= kDriveMfm;
    std::memcpy(header + kSignatureOffset, kSignature, kSignatureLength);
    if ((err = write_exact(fp, header, sizeof header))) return err;

    tav_report_end();
    tav_report("Generating SAP file");
    for (uint16_t h = 0; h < layout.heads; ++h) {
        for (uint16_t c = 0; c < layout.cylinders; ++c) {
            TrackHeader *raw = nullptr;
            if ((err = vstore_get_track_header(vi->store, &raw, c, h))) return err;
            TrackPtr track(raw);
            if ((err = sap_write_track(vi->store, c, h, track.get(), fp))) return err;
        }
    }
    return TAV_ERR_NONE;
}

const VornFormat kSapFormat = {
    .cls = &tav_class_sap,
    .load_message = "Loading SAP file into memory",
    .save_message = "Analysing SAP file",
    .detect = sap_detect,
    .load = sap_load,
    .check = sap_check,
    .save = sap_save,
};

}  // namespace

uint16_t sap_crc16(size_t length, const void *buf)
{
    const auto *b = static_cast<const uint8_t *>(buf);
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; ++i) {
        crc = static_cast<uint16_t>((crc >> 4) ^ kCrcTable[(crc ^ b[i]) & 0x0F]);
        crc = static_cast<uint16_t>((crc >> 4) ^ kCrcTable[(crc ^ (b[i] >> 4)) & 0x0F]);
    }
    return crc;
}

int sap_count_modes(BlockStore *, uint16_t, uint16_t, const TrackHeader *track,
                               void *context)
{
    auto *counts = static_cast<SapModeCounts *>(context);
    if (track->mode == TRACK_MODE_FM)
        ++counts->fm;
    else if (track->mode == TRACK_MODE_MFM)
        ++counts->mfm;
    else
        ++counts->other;
    return 0;
}

int sap_probe_geometry(DriverInstance *self, DiscGeometry *g)
{
    int err = vorn_probe_geometry(self, g);
    if (err == TAV_ERR_NONE) g->sidedness = SIDES_OUTOUT;
    return err;
}

const DriverClass tav_class_sap = {
    .inst_size = tav_instance_size<SapInstance>(),
    .parent = &tav_class_vorn,
    .names = "sap\0SAP\0",
    .desc = "SAP file driver",
    .open = vorn_derived_open_slot<kSapFormat>,
    .create = vorn_derived_create_slot<kSapFormat>,
    .close = vorn_derived_close_slot<kSapFormat>,
    .probe_geometry = sap_probe_geometry,
    // the other disc operations are the VORN driver's, served from the store
};

}  // namespace tavrin
