// Disc labels: reading and writing the identifying texts of a disc's
// filesystem through the library's logical sector operations.
//
// Where the texts live (offsets in bytes, multi-byte values little-endian):
//   DOS boot sector, logical sector 0 (512 bytes): OEM name 8 at 3; the
//     extended boot signature 0x29 at 38 when a volume label 11 at 43 and a
//     filesystem type 8 at 54 follow.
//   FAT root directory, from logical sector FATCOPIES x SECFAT + RESERVED,
//     DIRENTRIES entries of 32 bytes, 16 to a sector: the volume label is an
//     entry in use whose attribute (11) has 0x08 set and 0x07 clear; its
//     name is 11 bytes at 0; time at 22 and date at 24.  A first byte 0x00
//     ends the directory, 0xE5 marks a free entry.
//   CP/M directory, from logical sector (sectors per track x OFF), DRM + 1
//     entries of 32 bytes: the CP/M 3 label entry has 0x20 at 0, its name 8
//     at 1 and type 3 at 9, flags at 12 (bit 0: a label exists), creation
//     and update date stamps of 4 bytes at 24 and 28.
//   Acorn DFS catalogue, logical sectors 0 and 1 of 256 bytes: the title is
//     bytes 0-7 of sector 0 followed by bytes 0-3 of sector 1.
//   Macintosh MFS/HFS master directory block, logical sector 2: the volume
//     name at 36, a length byte and up to 27 characters (28 bytes in all).
// Only the HFS master directory block's copy of the volume name is written;
// the name of the root folder in the catalogue stays as it was.
#include "labels.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "options.h"
#include "tavrin/core/bytes.h"
#include "tavrin/probe.h"

using namespace tavrin;

namespace {

// DOS boot sector.
constexpr uint16_t kFatSectorSize = 512;
constexpr size_t kBootOemId = 3;
constexpr size_t kOemIdLength = 8;
constexpr size_t kBootSignature = 38;
constexpr uint8_t kExtendedBootSignature = 0x29;
constexpr size_t kBootLabel = 43;
constexpr size_t kBootLabelLength = 11;
constexpr size_t kBootFsType = 54;
constexpr size_t kFsTypeLength = 8;

// Directory entries (FAT and CP/M).
constexpr size_t kDirEntrySize = 32;
constexpr uint32_t kFatEntriesPerSector = kFatSectorSize / kDirEntrySize;
constexpr size_t kFatName = 0;
constexpr size_t kFatNameLength = 11;
constexpr size_t kFatAttribute = 11;
constexpr size_t kFatTime = 22;
constexpr size_t kFatDate = 24;
constexpr uint8_t kEntryEnd = 0x00;
constexpr uint8_t kEntryFree = 0xE5;
constexpr uint8_t kAttrVolumeLabel = 0x08;
constexpr uint8_t kAttrFileBits = 0x07;  // read-only, hidden, system
constexpr int kFatEpochYear = 1980;

constexpr uint8_t kCpmLabelEntry = 0x20;
constexpr size_t kCpmName = 1;
constexpr size_t kCpmNameLength = 8;
constexpr size_t kCpmType = 9;
constexpr size_t kCpmTypeLength = 3;
constexpr size_t kCpmLabelLength = kCpmNameLength + kCpmTypeLength;  // as stored
constexpr size_t kCpmLabelTextLength = kCpmLabelLength + 1;          // with the dot
constexpr size_t kCpmFlags = 12;
constexpr uint8_t kCpmFlagLabelExists = 0x01;
constexpr size_t kCpmCreated = 24;
constexpr size_t kCpmUpdated = 28;
constexpr long long kCpmEpochOffsetDays = 2921;  // day 1 is 1 January 1978
constexpr uint8_t kCpmLastEntryType = 0x21;      // date stamps
constexpr uint8_t kCpmLastUser = 0x1F;           // files of users 0 to 31
constexpr size_t kCpmExtent = 12;
constexpr uint8_t kCpmMaxExtent = 31;
constexpr size_t kCpmRecords = 15;
constexpr uint8_t kCpmMaxRecords = 0x80;

// Acorn DFS catalogue.
constexpr uint16_t kDfsSectorSize = 256;
constexpr size_t kDfsTitle0Length = 8;
constexpr size_t kDfsTitle1Length = 4;
constexpr size_t kDfsTitleLength = kDfsTitle0Length + kDfsTitle1Length;
constexpr int16_t kDfsMinSectors = 2;

// Macintosh master directory block.
constexpr uint32_t kMdbSector = 2;
constexpr size_t kMdbVolumeName = 36;
constexpr size_t kMdbVolumeNameMax = 27;
constexpr size_t kMdbVolumeNameField = 1 + kMdbVolumeNameMax;

// Texts the module fills in itself.
constexpr char kOemApricot[] = " Apricot";
constexpr char kOemAcorn[] = "  Acorn ";
constexpr char kOemApple[] = "  Apple ";
constexpr char kFsFat12[] = "FAT12";
constexpr char kFsCpm[] = "CP/M";
constexpr char kFsDfs[] = "DFS";
constexpr char kFsHfs[] = "HFS";
constexpr char kFsMfs[] = "MFS";
constexpr size_t kFsNameWidth = 8;

// The filesystem options the geometry probe publishes.
constexpr char kOptFatCopies[] = "FS:FAT:FATCOPIES";
constexpr char kOptFatDirEntries[] = "FS:FAT:DIRENTRIES";
constexpr char kOptFatSecFat[] = "FS:FAT:SECFAT";
constexpr char kOptFatReserved[] = "FS:FAT:RESERVED";
constexpr char kOptCpmDrm[] = "FS:CP/M:DRM";
constexpr char kOptCpmDsm[] = "FS:CP/M:DSM";
constexpr char kOptCpmOff[] = "FS:CP/M:OFF";
constexpr char kOptCpmAl0[] = "FS:CP/M:AL0";
constexpr char kOptDfsSectors[] = "FS:DFS:SECTORS";
constexpr char kOptHfsBlocks[] = "FS:HFS:BLOCKS";
constexpr char kOptMfsBlocks[] = "FS:MFS:BLOCKS";

// A text field of a disc as a C text: the bytes up to the first NUL (at
// most length of them), blank-padded to width ("%-W.Ls").
void field_to_text(char *out, const void *field, size_t length, size_t width)
{
    const char *src = static_cast<const char *>(field);
    size_t n = strnlen(src, length);
    std::memcpy(out, src, n);
    while (n < width) out[n++] = ' ';
    out[n] = '\0';
}

// Bytes into a fixed field: at most width of them, the rest blanks.
void bytes_to_field(void *field, const char *src, size_t length, size_t width)
{
    char *out = static_cast<char *>(field);
    size_t n = std::min(length, width);
    std::memcpy(out, src, n);
    std::memset(out + n, ' ', width - n);
}

// A C text into a fixed field, cut or blank-padded ("%-W.Ws", no NUL).
void text_to_field(void *field, const char *text, size_t width)
{
    bytes_to_field(field, text, strnlen(text, width), width);
}

void set_text(char *out, const char *text, size_t width = 0)
{
    if (out) field_to_text(out, text, std::strlen(text), std::max(width, std::strlen(text)));
}

// A zeroed sector buffer of at least min_size bytes, and never smaller than
// the geometry's sector size, so that a read always fits.
struct SectorBuffer {
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;

    bool allocate(const DiscGeometry *g, size_t min_size)
    {
        size = std::max<size_t>(g->secsize, min_size);
        data.reset(new (std::nothrow) uint8_t[size]());
        return data != nullptr;
    }
    uint8_t *get() const { return data.get(); }
};

int read_sector(DriverInstance *disc, const DiscGeometry *g, uint8_t *buf, uint32_t logical)
{
    return tav_read_logical_sector(disc, g, buf, logical);
}

int write_sector(DriverInstance *disc, const DiscGeometry *g, const uint8_t *buf, uint32_t logical)
{
    return tav_write_logical_sector(disc, g, buf, logical);
}

// An option's value as the unsigned 16-bit number the filesystem stores.
int option_u16(DriverInstance *disc, const char *name, uint16_t *value)
{
    int16_t v = 0;
    int rc = tav_option_get(disc, name, &v);
    if (rc == TAV_ERR_NONE) *value = static_cast<uint16_t>(v);
    return rc;
}

bool has_option(DriverInstance *disc, const char *name, int16_t *value = nullptr)
{
    int16_t v = 0;
    bool found = tav_option_get(disc, name, &v) == TAV_ERR_NONE;
    if (found && value) *value = v;
    return found;
}

// The kinds of filesystem, each recognised by its options alone.
bool is_fat(DriverInstance *disc, const DiscGeometry *g)
{
    return has_option(disc, kOptFatCopies) && has_option(disc, kOptFatDirEntries) &&
           has_option(disc, kOptFatSecFat) && has_option(disc, kOptFatReserved) &&
           g->secsize == kFatSectorSize;
}

bool is_cpm(DriverInstance *disc)
{
    int16_t drm = 0, al0 = 0, dsm = 0;
    return has_option(disc, kOptCpmDrm, &drm) && has_option(disc, kOptCpmOff) &&
           has_option(disc, kOptCpmAl0, &al0) && has_option(disc, kOptCpmDsm, &dsm) &&
           drm != 0 && al0 != 0 && dsm != 0;
}

bool is_dfs(DriverInstance *disc, const DiscGeometry *g)
{
    int16_t sectors = 0;
    return has_option(disc, kOptDfsSectors, &sectors) && sectors >= kDfsMinSectors &&
           g->secsize == kDfsSectorSize;
}

enum class MacKind { none, hfs, mfs };

MacKind mac_kind(DriverInstance *disc)
{
    if (has_option(disc, kOptHfsBlocks)) return MacKind::hfs;
    if (has_option(disc, kOptMfsBlocks)) return MacKind::mfs;
    return MacKind::none;
}

// The texts a caller asks to set (null: keep), and the places a disc's
// filesystem has for them.
struct LabelRequest {
    const char *oemid, *fsname, *boot, *dir;

    bool empty() const { return !oemid && !fsname && !boot && !dir; }
};

struct LabelPlaces {
    bool oemid = false, fsname = false, boot = false, dir = false;
};


// Why the last label write was refused (null: it was not).
const char *refusal = nullptr;

int refuse(const char *why)
{
    refusal = why;
    return TAV_ERR_DISC_UNSUITABLE;
}

// The first text asked for that has no place on the disc.  One text given
// for both the boot and the directory label is the disc's label: one place
// for it is enough.
enum class Place { none, oemid, fsname, boot, dir };

Place missing_place(const LabelRequest &req, const LabelPlaces &places)
{
    if (req.oemid && !places.oemid) return Place::oemid;
    if (req.fsname && !places.fsname) return Place::fsname;
    if (req.boot && req.dir && std::strcmp(req.boot, req.dir) == 0)
        return places.boot || places.dir ? Place::none : Place::dir;
    if (req.boot && !places.boot) return Place::boot;
    if (req.dir && !places.dir) return Place::dir;
    return Place::none;
}

bool request_fits(const LabelRequest &req, const LabelPlaces &places)
{
    return missing_place(req, places) == Place::none;
}

// ---- FAT -----------------------------------------------------------------

constexpr char kFatRootFull[] = "The root directory is full: no entry is free for the label.";

struct FatDirectory {
    uint32_t first_sector;
    uint32_t entries;
};

int fat_directory(DriverInstance *disc, FatDirectory *dir)
{
    uint16_t copies, secfat, reserved, entries;
    int rc = option_u16(disc, kOptFatCopies, &copies);
    if (rc == TAV_ERR_NONE) rc = option_u16(disc, kOptFatDirEntries, &entries);
    if (rc == TAV_ERR_NONE) rc = option_u16(disc, kOptFatSecFat, &secfat);
    if (rc == TAV_ERR_NONE) rc = option_u16(disc, kOptFatReserved, &reserved);
    if (rc != TAV_ERR_NONE) return rc;
    dir->first_sector = uint32_t{copies} * secfat + reserved;
    dir->entries = entries;
    return TAV_ERR_NONE;
}

bool fat_is_volume_label(const uint8_t *entry)
{
    return entry[0] != kEntryFree && (entry[kFatAttribute] & kAttrVolumeLabel) &&
           !(entry[kFatAttribute] & kAttrFileBits);
}

void fat_stamp_now(uint8_t *entry)
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (!localtime_r(&now, &local)) return;
    unsigned year = local.tm_year + 1900 > kFatEpochYear ? local.tm_year + 1900 - kFatEpochYear : 0;
    uint16_t time = static_cast<uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) |
                                          (local.tm_sec / 2));
    uint16_t date = static_cast<uint16_t>(((year & 0x7F) << 9) | ((local.tm_mon + 1) << 5) |
                                          local.tm_mday);
    vstore_put_le16(time, entry + kFatTime);
    vstore_put_le16(date, entry + kFatDate);
}

// The directory-label entry in one of the three modes.  With check_only the
// entry is looked for but nothing is read into the text or written: the
// answer says whether the mode would find one.
int fat_label_entry(DriverInstance *disc, const DiscGeometry *g, char *label, int mode,
                    bool check_only)
{
    FatDirectory dir;
    int rc = fat_directory(disc, &dir);
    if (rc != TAV_ERR_NONE) return rc;
    SectorBuffer buf;
    if (!buf.allocate(g, kFatSectorSize)) return TAV_ERR_OUT_OF_MEMORY;

    for (uint32_t i = 0; i < dir.entries; ++i) {
        const uint32_t slot = i % kFatEntriesPerSector;
        const uint32_t sector = dir.first_sector + i / kFatEntriesPerSector;
        if (slot == 0) {
            rc = read_sector(disc, g, buf.get(), sector);
            if (rc != TAV_ERR_NONE) return rc;
        }
        uint8_t *entry = buf.get() + slot * kDirEntrySize;
        bool found;
        if (mode == DIR_LABEL_CREATE) {
            found = entry[0] == kEntryEnd || entry[0] == kEntryFree;
        } else {
            if (entry[0] == kEntryEnd) return 1;
            found = fat_is_volume_label(entry);
        }
        if (!found) continue;
        if (check_only) return TAV_ERR_NONE;
        if (mode == DIR_LABEL_READ) {
            field_to_text(label, entry + kFatName, kFatNameLength, kFatNameLength);
            return TAV_ERR_NONE;
        }
        std::memset(entry, 0, kDirEntrySize);
        text_to_field(entry + kFatName, label, kFatNameLength);
        entry[kFatAttribute] = kAttrVolumeLabel;
        fat_stamp_now(entry);
        return write_sector(disc, g, buf.get(), sector);
    }
    return 1;
}

int read_fat_labels(DriverInstance *disc, const DiscGeometry *g, char *oemid, char *fsname,
                    char *bootlabel, char *dirlabel)
{
    uint8_t boot[kFatSectorSize];
    int rc = read_sector(disc, g, boot, 0);
    if (rc != TAV_ERR_NONE) return rc;

    bool found = false;
    DiscGeometry scratch = *g;
    if (tav_probe_dos_boot(&scratch, boot) == TAV_ERR_NONE) {
        found = true;
        if (oemid) field_to_text(oemid, boot + kBootOemId, kOemIdLength, kOemIdLength);
        if (boot[kBootSignature] == kExtendedBootSignature) {
            if (bootlabel)
                field_to_text(bootlabel, boot + kBootLabel, kBootLabelLength, kBootLabelLength);
            if (fsname) field_to_text(fsname, boot + kBootFsType, kFsTypeLength, kFsTypeLength);
        }
    } else if (tav_probe_apricot_boot(&scratch, boot) == TAV_ERR_NONE) {
        set_text(oemid, kOemApricot);
        set_text(fsname, kFsFat12, kFsNameWidth);
    }
    if (dirlabel) {
        rc = fat_dir_label(disc, g, dirlabel, DIR_LABEL_READ);
        if (rc < 0) return rc;
        if (rc == TAV_ERR_NONE) found = true;
    }
    return found ? 0 : 1;
}

int write_fat_labels(DriverInstance *disc, const DiscGeometry *g, const LabelRequest &req)
{
    uint8_t boot[kFatSectorSize];
    int rc = read_sector(disc, g, boot, 0);
    if (rc != TAV_ERR_NONE) return rc;

    DiscGeometry scratch = *g;
    const bool dos = tav_probe_dos_boot(&scratch, boot) == TAV_ERR_NONE;
    const bool extended = dos && boot[kBootSignature] == kExtendedBootSignature;
    LabelPlaces places;
    places.oemid = dos;
    places.fsname = places.boot = extended;
    places.dir = true;
    switch (missing_place(req, places)) {
    case Place::none: break;
    case Place::oemid:
        return refuse("The boot sector is not a DOS one: it holds no OEM identifier.");
    default:
        return refuse(dos ? "The boot sector has no extended boot signature: it holds no label "
                            "or filesystem name."
                          : "The boot sector is not a DOS one: it holds no label or filesystem "
                            "name.");
    }

    char dirtext[kFatNameLength + 1] = {};
    if (req.dir) {
        // Find the room for the label before anything is written, so that
        // a full directory leaves the disc as it was.
        text_to_field(dirtext, req.dir, kFatNameLength);
        rc = fat_label_entry(disc, g, dirtext, DIR_LABEL_REPLACE, true);
        if (rc == 1) rc = fat_label_entry(disc, g, dirtext, DIR_LABEL_CREATE, true);
        if (rc == 1) return refuse(kFatRootFull);
        if (rc != TAV_ERR_NONE) return rc;
    }

    if (dos) {
        if (req.oemid) text_to_field(boot + kBootOemId, req.oemid, kOemIdLength);
        if (extended) {
            if (req.boot) text_to_field(boot + kBootLabel, req.boot, kBootLabelLength);
            if (req.fsname) text_to_field(boot + kBootFsType, req.fsname, kFsTypeLength);
        }
        rc = write_sector(disc, g, boot, 0);
        if (rc != TAV_ERR_NONE) return rc;
    }
    if (!req.dir) return 1;

    rc = fat_dir_label(disc, g, dirtext, DIR_LABEL_REPLACE);
    if (rc == 1) rc = fat_dir_label(disc, g, dirtext, DIR_LABEL_CREATE);
    return rc == 1 ? refuse(kFatRootFull) : rc;
}

// ---- CP/M ----------------------------------------------------------------

// Whether bytes are printable characters; with mask_attributes, bit 7 of
// each is an attribute flag and does not count.
bool cpm_printable(const uint8_t *bytes, size_t length, bool mask_attributes)
{
    for (size_t i = 0; i < length; ++i) {
        const uint8_t c = mask_attributes ? static_cast<uint8_t>(bytes[i] & 0x7F) : bytes[i];
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

// Checks entries of a CP/M directory one at a time, in their order, and
// says whether they can all stand there: files of user 0 to 15 (or 16 to
// 31) with printable names, an extent number of at most 31 and a record
// count of at most 128; one label with a printable name; date stamps in
// every fourth entry only; free entries.
class CpmDirectoryCheck {
public:
    bool accept(const uint8_t *entry)
    {
        const uint32_t index = index_++;
        const uint8_t type = entry[0];
        if (type == kEntryFree) return true;
        if (type <= kCpmLastUser)
            return cpm_printable(entry + kCpmName, kCpmLabelLength, true) &&
                   entry[kCpmExtent] <= kCpmMaxExtent && entry[kCpmRecords] <= kCpmMaxRecords;
        if (type == kCpmLabelEntry) {
            if (labels_++ > 0) return false;
            return cpm_printable(entry + kCpmName, kCpmLabelLength, false);
        }
        if (type == kCpmLastEntryType) return index % 4 == 3;
        return false;
    }

private:
    uint32_t index_ = 0;
    uint32_t labels_ = 0;
};

// Whether an entry of type 0x20 is a directory label.
bool cpm_is_label(const uint8_t *entry)
{
    return (entry[kCpmFlags] & kCpmFlagLabelExists) &&
           cpm_printable(entry + kCpmName, kCpmLabelLength, false);
}

// A label text as the 11 characters a CP/M directory stores: name and type
// around the first dot of its first 12 characters, else its first 11.
void cpm_label_field(const char *label, char field[kCpmLabelLength])
{
    char text[kCpmLabelTextLength];
    text_to_field(text, label, kCpmLabelTextLength);
    const char *dot = static_cast<const char *>(std::memchr(text, '.', sizeof text));
    if (!dot) {
        std::memcpy(field, text, kCpmLabelLength);
        return;
    }
    const size_t before = static_cast<size_t>(dot - text);
    bytes_to_field(field, text, before, kCpmNameLength);
    bytes_to_field(field + kCpmNameLength, dot + 1, sizeof text - before - 1, kCpmTypeLength);
}

int read_cpm_labels(DriverInstance *disc, const DiscGeometry *g, char *fsname, char *dirlabel)
{
    set_text(fsname, kFsCpm, kFsNameWidth);
    char scratch[kCpmLabelTextLength + 1];
    return cpm_dir_label(disc, g, dirlabel ? dirlabel : scratch, DIR_LABEL_READ);
}

constexpr char kCpmOnlyDirLabel[] =
    "A CP/M disc has only a directory label: no OEM identifier, filesystem name or boot-sector "
    "label.";

int write_cpm_labels(DriverInstance *disc, const DiscGeometry *g, const LabelRequest &req)
{
    LabelPlaces places;
    places.dir = true;
    if (!request_fits(req, places)) return refuse(kCpmOnlyDirLabel);
    char text[kCpmLabelTextLength + 1];
    field_to_text(text, req.dir, kCpmLabelTextLength, kCpmLabelTextLength);
    int rc = cpm_dir_label(disc, g, text, DIR_LABEL_REPLACE);
    if (rc == 1) rc = cpm_dir_label(disc, g, text, DIR_LABEL_CREATE);
    return rc == 1 ? refuse("The CP/M directory is full: no entry is free for the label.") : rc;
}

// ---- Acorn DFS -----------------------------------------------------------

// Reads the two catalogue sectors; *valid says whether they hold a catalogue.
int read_dfs_catalogue(DriverInstance *disc, const DiscGeometry *g, uint8_t *cat0, uint8_t *cat1,
                       bool *valid)
{
    int rc = read_sector(disc, g, cat0, 0);
    if (rc == TAV_ERR_NONE) rc = read_sector(disc, g, cat1, 1);
    if (rc != TAV_ERR_NONE) return rc;
    DiscGeometry scratch = *g;
    *valid = tav_probe_dfs_catalogue(&scratch, cat0, cat1) == TAV_ERR_NONE;
    return TAV_ERR_NONE;
}

int read_dfs_labels(DriverInstance *disc, const DiscGeometry *g, char *oemid, char *fsname,
                    char *dirlabel)
{
    uint8_t cat0[kDfsSectorSize], cat1[kDfsSectorSize];
    bool valid = false;
    int rc = read_dfs_catalogue(disc, g, cat0, cat1, &valid);
    if (rc != TAV_ERR_NONE || !valid) return rc;
    set_text(oemid, kOemAcorn);
    set_text(fsname, kFsDfs, kFsNameWidth);
    if (dirlabel) {
        char title[kDfsTitleLength];
        std::memcpy(title, cat0, kDfsTitle0Length);
        std::memcpy(title + kDfsTitle0Length, cat1, kDfsTitle1Length);
        field_to_text(dirlabel, title, kDfsTitleLength, kDfsTitleLength);
    }
    return TAV_ERR_NONE;
}

int write_dfs_labels(DriverInstance *disc, const DiscGeometry *g, const LabelRequest &req)
{
    if (req.empty()) return TAV_ERR_NONE;
    LabelPlaces places;
    places.dir = true;
    if (!request_fits(req, places))
        return refuse("An Acorn DFS disc has only a title, its directory label: no OEM "
                      "identifier, filesystem name or boot-sector label.");

    uint8_t cat0[kDfsSectorSize], cat1[kDfsSectorSize];
    bool valid = false;
    int rc = read_dfs_catalogue(disc, g, cat0, cat1, &valid);
    if (rc != TAV_ERR_NONE) return rc;
    if (!valid) return refuse("No Acorn DFS catalogue found in the first two sectors.");

    char title[kDfsTitleLength];
    text_to_field(title, req.dir, kDfsTitleLength);
    std::memcpy(cat0, title, kDfsTitle0Length);
    std::memcpy(cat1, title + kDfsTitle0Length, kDfsTitle1Length);
    rc = write_sector(disc, g, cat0, 0);
    if (rc == TAV_ERR_NONE) rc = write_sector(disc, g, cat1, 1);
    return rc;
}

// ---- Macintosh MFS and HFS -----------------------------------------------

int read_mac_labels(DriverInstance *disc, const DiscGeometry *g, MacKind kind, char *oemid,
                    char *fsname, char *bootlabel)
{
    SectorBuffer mdb;
    if (!mdb.allocate(g, kFatSectorSize)) return TAV_ERR_OUT_OF_MEMORY;
    int rc = read_sector(disc, g, mdb.get(), kMdbSector);
    if (rc != TAV_ERR_NONE) return rc;
    set_text(oemid, kOemApple);
    set_text(fsname, kind == MacKind::hfs ? kFsHfs : kFsMfs, kFsNameWidth);
    if (bootlabel) {
        const uint8_t *name = mdb.get() + kMdbVolumeName;
        const size_t length = std::min<size_t>(name[0], kMdbVolumeNameMax);
        field_to_text(bootlabel, name + 1, length, 0);
    }
    return TAV_ERR_NONE;
}

int write_mac_labels(DriverInstance *disc, const DiscGeometry *g, const LabelRequest &req)
{
    if (req.empty()) return TAV_ERR_NONE;
    LabelPlaces places;
    places.boot = true;
    if (missing_place(req, places) == Place::dir)
        return refuse("No directory label on an HFS or MFS disc: its volume name is the "
                      "boot-sector label.");
    if (!request_fits(req, places))
        return refuse("An HFS or MFS disc has no OEM identifier or filesystem name.");
    // A sector too small to hold the volume name cannot be a directory block.
    if (g->secsize < kMdbVolumeName + kMdbVolumeNameField) return TAV_ERR_BAD_FORMAT;

    SectorBuffer mdb;
    if (!mdb.allocate(g, kFatSectorSize)) return TAV_ERR_OUT_OF_MEMORY;
    int rc = read_sector(disc, g, mdb.get(), kMdbSector);
    if (rc != TAV_ERR_NONE) return rc;
    const size_t length = strnlen(req.boot, kMdbVolumeNameMax);
    uint8_t *field = mdb.get() + kMdbVolumeName;
    std::memset(field, 0, kMdbVolumeNameField);
    field[0] = static_cast<uint8_t>(length);
    std::memcpy(field + 1, req.boot, length);
    return write_sector(disc, g, mdb.get(), kMdbSector);
}

}  // namespace

void get_label_options(int &argc, char **argv, LabelTexts &texts)
{
    struct Taken {
        const char *option;
        tavrin::MallocPtr<char> *out;
    };
    const Taken single[] = {{"-oemid", &texts.oemid},
                            {"-fsid", &texts.fsname},
                            {"-dirlabel", &texts.dir},
                            {"-bootlabel", &texts.boot}};
    for (const Taken &t : single) {
        if (char *value = get_name_option(argc, argv, t.option)) t.out->reset(value);
    }
    if (char *value = get_name_option(argc, argv, "-label")) {
        tavrin::MallocPtr<char> label(value);
        char *copy = tav_strdup(value);
        if (!copy) {
            std::fputs("Out of memory\n", stderr);
            std::exit(1);
        }
        texts.boot = std::move(label);
        texts.dir.reset(copy);
    }
}

int get_disc_labels(DriverInstance *disc, const DiscGeometry *g, char *oemid, char *fsname,
                    char *bootlabel, char *dirlabel)
{
    for (char *out : {oemid, fsname, bootlabel, dirlabel})
        if (out) out[0] = '\0';
    if (!disc || !g) return TAV_ERR_BAD_POINTER;

    if (is_fat(disc, g)) return read_fat_labels(disc, g, oemid, fsname, bootlabel, dirlabel);
    if (is_cpm(disc)) return read_cpm_labels(disc, g, fsname, dirlabel);
    if (is_dfs(disc, g)) return read_dfs_labels(disc, g, oemid, fsname, dirlabel);
    MacKind mac = mac_kind(disc);
    if (mac != MacKind::none) return read_mac_labels(disc, g, mac, oemid, fsname, bootlabel);
    return TAV_ERR_NONE;
}

int set_disc_labels(DriverInstance *disc, const DiscGeometry *g, const char *oemid,
                    const char *fsname, const char *bootlabel, const char *dirlabel)
{
    refusal = nullptr;
    if (!disc || !g) return TAV_ERR_BAD_POINTER;
    const LabelRequest req{oemid, fsname, bootlabel, dirlabel};

    if (is_fat(disc, g)) return write_fat_labels(disc, g, req);
    // A CP/M disc has only a directory label; without one to set, the
    // other kinds are looked for.
    if (req.dir && is_cpm(disc)) return write_cpm_labels(disc, g, req);
    if (is_dfs(disc, g)) return write_dfs_labels(disc, g, req);
    if (mac_kind(disc) != MacKind::none) return write_mac_labels(disc, g, req);
    if (req.empty()) return TAV_ERR_NONE;
    if (is_cpm(disc)) return refuse(kCpmOnlyDirLabel);
    return refuse("No filesystem that holds labels was recognised on the disc.");
}

bool layout_is_guess(const DriverInstance *disc)
{
    return tav_geometry_is_guess(disc) != 0;
}

const char *label_refusal_reason()
{
    return refusal;
}

int fat_dir_label(DriverInstance *disc, const DiscGeometry *g, char *label, int mode)
{
    if (!disc || !g || !label) return TAV_ERR_BAD_POINTER;
    if (mode < DIR_LABEL_READ || mode > DIR_LABEL_CREATE) return TAV_ERR_BAD_PARAMETER;
    return fat_label_entry(disc, g, label, mode, false);
}

int cpm_dir_label(DriverInstance *disc, const DiscGeometry *g, char *label, int mode)
{
    if (!disc || !g || !label) return TAV_ERR_BAD_POINTER;
    if (mode < DIR_LABEL_READ || mode > DIR_LABEL_CREATE) return TAV_ERR_BAD_PARAMETER;

    char field[kCpmLabelLength];
    if (mode != DIR_LABEL_READ) cpm_label_field(label, field);

    uint16_t drm, dsm, off, al0;
    int rc = option_u16(disc, kOptCpmDrm, &drm);
    if (rc == TAV_ERR_NONE) rc = option_u16(disc, kOptCpmDsm, &dsm);
    if (rc == TAV_ERR_NONE) rc = option_u16(disc, kOptCpmOff, &off);
    if (rc == TAV_ERR_NONE) rc = option_u16(disc, kOptCpmAl0, &al0);
    if (rc != TAV_ERR_NONE) return rc;
    if (drm == 0 || dsm == 0 || al0 == 0) return 1;
    if (g->secsize < kDirEntrySize) return TAV_ERR_BAD_FORMAT;

    const uint32_t per_sector = g->secsize / kDirEntrySize;
    const uint32_t first_sector = uint32_t{g->sectors} * off;
    const uint32_t entries = uint32_t{drm} + 1;
    SectorBuffer buf;
    if (!buf.allocate(g, 0)) return TAV_ERR_OUT_OF_MEMORY;

    // A label is read from, and written into, only a directory that is one:
    // sectors that hold only directory entries.  It is written only where
    // the disc's own layout puts the directory.
    CpmDirectoryCheck directory;
    if (mode != DIR_LABEL_READ && tav_geometry_is_guess(disc))
        return refuse("No CP/M directory found: the disc's layout is only guessed (its first "
                      "sector is blank or names no format).");
    for (uint32_t i = 0; i < entries; ++i) {
        const uint32_t slot = i % per_sector;
        if (slot == 0) {
            rc = read_sector(disc, g, buf.get(), first_sector + i / per_sector);
            if (rc != TAV_ERR_NONE) return rc;
        }
        if (!directory.accept(buf.get() + slot * kDirEntrySize))
            return mode == DIR_LABEL_READ
                       ? 1
                       : refuse("No CP/M directory found where the disc's parameters put it.");
    }

    const uint8_t wanted = mode == DIR_LABEL_CREATE ? kEntryFree : kCpmLabelEntry;
    for (uint32_t i = 0; i < entries; ++i) {
        const uint32_t slot = i % per_sector;
        const uint32_t sector = first_sector + i / per_sector;
        if (slot == 0) {
            rc = read_sector(disc, g, buf.get(), sector);
            if (rc != TAV_ERR_NONE) return rc;
        }
        uint8_t *entry = buf.get() + slot * kDirEntrySize;
        if (entry[0] != wanted) continue;
        // Shown only from an entry that is a label: one that says so, with
        // a name of printable characters.
        if (mode == DIR_LABEL_READ && !cpm_is_label(entry)) continue;

        if (mode == DIR_LABEL_READ) {
            field_to_text(label, entry + kCpmName, kCpmNameLength, kCpmNameLength);
            label[kCpmNameLength] = '.';
            field_to_text(label + kCpmNameLength + 1, entry + kCpmType, kCpmTypeLength,
                          kCpmTypeLength);
            return TAV_ERR_NONE;
        }
        const std::time_t now = std::time(nullptr);
        if (mode == DIR_LABEL_CREATE) {
            std::memset(entry, 0, kDirEntrySize);
            entry[0] = kCpmLabelEntry;
            cpm_datestamp(now, entry + kCpmCreated);
        }
        std::memcpy(entry + kCpmName, field, kCpmLabelLength);
        entry[kCpmFlags] |= kCpmFlagLabelExists;
        cpm_datestamp(now, entry + kCpmUpdated);
        return write_sector(disc, g, buf.get(), sector);
    }
    return 1;
}

void cpm_datestamp(std::time_t seconds, uint8_t stamp[4])
{
    if (seconds < 0) seconds = 0;
    const long long secs = static_cast<long long>(seconds);
    const uint16_t day = static_cast<uint16_t>(secs / 86400 - kCpmEpochOffsetDays);
    const unsigned hour = static_cast<unsigned>((secs % 86400) / 3600);
    const unsigned minute = static_cast<unsigned>((secs % 3600) / 60);
    stamp[0] = static_cast<uint8_t>(day & 0xFF);
    stamp[1] = static_cast<uint8_t>(day >> 8);
    stamp[2] = static_cast<uint8_t>(((hour / 10) << 4) | (hour % 10));
    stamp[3] = static_cast<uint8_t>(((minute / 10) << 4) | (minute % 10));
}
