// The label module on discs held in memory: reading and setting the labels
// of FAT, Apricot, CP/M, Acorn DFS and Macintosh discs, what happens when
// a label has no place on the disc, and read and write failures.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <ctime>
#include <string>
#include <vector>

#include "labels.h"
#include "labels_fake.h"
#include "labels_fixtures.h"

namespace {

using labelfix::Image;

// What a read answers: its code and the four fields.
struct Read {
    int rc;
    std::string oemid, fsname, boot, dir;
    // Return code and all four texts take part in the comparison, so one EXPECT_EQ against a Read
    // literal checks a whole answer. The literal's order is rc, OEM id, filesystem, boot label,
    // directory label.
    bool operator==(const Read &) const = default;
};

// GoogleTest finds this by argument-dependent lookup when a comparison fails. The quotes make
// trailing padding visible, which is often all that differs between two labels.
void PrintTo(const Read &r, std::ostream *out)
{
    *out << "rc " << r.rc << ", OEM \"" << r.oemid << "\", filesystem \"" << r.fsname
         << "\", boot \"" << r.boot << "\", directory \"" << r.dir << "\"";
}

// Reads through a disc that is already open, so a test can arm a read failure or change an option
// after the probe and before this call.
Read read_labels(const labels_fake::Open &disc)
{
    char oemid[LABEL_OEMID_SIZE], fsname[LABEL_FSNAME_SIZE];
    char boot[LABEL_BOOT_SIZE], dir[LABEL_DIR_SIZE];
    // Stale contents that every path must clear.
    std::strcpy(oemid, "stale");
    std::strcpy(fsname, "stale");
    std::strcpy(boot, "stale");
    std::strcpy(dir, "stale");
    // Each buffer becomes a std::string that ends at its first NUL, so an expected text must
    // include its padding spaces but no terminator.
    int rc = get_disc_labels(disc.get(), disc.geometry(), oemid, fsname, boot, dir);
    return {rc, oemid, fsname, boot, dir};
}

// Takes the image by value and moves it into a private disc, so a caller can go on changing its
// own copy and read again.
Read read_labels(Image image)
{
    labels_fake::Disc d;
    d.image = std::move(image);
    // The open disc keeps working on d, as the tests that set d.fail_read after opening rely on,
    // so d is declared first and destroyed last.
    labels_fake::Open disc(d);
    EXPECT_TRUE(disc.ok());
    return read_labels(disc);
}

// A null member means the field is not asked for. That differs from an empty string, which is a
// text to be stored.
struct SetRequest {
    const char *oemid = nullptr, *fsname = nullptr, *boot = nullptr, *dir = nullptr;
};

// Opens the disc afresh for this one call and closes it on return. The Disc belongs to the caller,
// so its image and write count can be checked afterwards.
int set_labels(labels_fake::Disc &d, const SetRequest &r)
{
    labels_fake::Open disc(d);
    EXPECT_TRUE(disc.ok());
    return set_disc_labels(disc.get(), disc.geometry(), r.oemid, r.fsname, r.boot, r.dir);
}

// Bytes that no boot-sector recogniser takes: a disc without filesystem
// options.
Image no_filesystem()
{
    return Image(4096, 0x77);
}

// Copies n raw bytes, including NULs, so stored fields can be compared exactly. There is no range
// check: at + n must not exceed the image size.
std::string bytes(const Image &image, size_t at, size_t n)
{
    return std::string(image.begin() + static_cast<long>(at),
                       image.begin() + static_cast<long>(at + n));
}

// ---- FAT --------------------------------------------------------------------

TEST(FatLabels, ReadsBootSectorAndVolumeLabelEntry)
{
    Image image = labelfix::fat_image();
    // An ordinary file stands in entry 0, so the search has to go past a non-label entry before it
    // finds the volume label in entry 1.
    labelfix::fat_put_entry(image, 0, "COMMAND COM", 0x20);
    labelfix::fat_put_entry(image, 1, "MY VOLUME", 0x28);   // archive bit too
    EXPECT_EQ(read_labels(image),
              (Read{0, "TAVRIN  ", "FAT12   ", "BOOT LABEL ", "MY VOLUME  "}));
}

TEST(FatLabels, FieldsEndAtNulAndArePadded)
{
    labelfix::FatOptions o;
    // The explicit length keeps the NULs in the string; built from the literal alone, it would end
    // after MSDOS and the test would lose its point.
    o.oem = std::string("MSDOS\0\0\0", 8);
    o.boot_label = std::string("NO\0NAME    ", 11);
    Read r = read_labels(labelfix::fat_image(o));
    EXPECT_EQ(r.oemid, "MSDOS   ");
    // The text behind the NUL is dropped, not just the NUL itself: NAME is gone and nine spaces
    // fill the field up to 11 characters.
    EXPECT_EQ(r.boot, "NO         ");
}

TEST(FatLabels, DirectoryEntriesThatAreNotTheLabel)
{
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, uint8_t>> entries;   // name, attribute
        // Overrides the first name byte of entry 0, where FAT keeps its markers: 0xE5 for a freed
        // entry and 0x00 for the end of the directory.
        int entry0_first_byte;                                   // -1: as named
        const char *label;
    };
    // A label entry has the volume bit 0x08, but the bit alone is not enough. Attribute 0x0F is a
    // long-name part, and 0x0A is 0x08 with the hidden bit 0x02, so both are passed over. In the
    // last case a proper label sits in entry 1, yet the 0x00 in entry 0 ends the search before it.
    const Case cases[] = {
        {"no label entry", {{"AUTOEXECBAT", 0x20}, {"CONFIG  SYS", 0x20}}, -1, ""},
        {"long-name entry skipped", {{"Alongname  ", 0x0F}, {"REAL LABEL", 0x08}}, -1,
         "REAL LABEL "},
        {"label with file bits skipped", {{"HIDDENLABEL", 0x0A}, {"REAL LABEL", 0x08}}, -1,
         "REAL LABEL "},
        {"freed label skipped", {{"OLD LABEL", 0x08}, {"NEW LABEL", 0x08}}, 0xE5, "NEW LABEL  "},
        {"end of directory first", {{"GONE", 0x20}, {"HIDDEN", 0x08}}, 0x00, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Image image = labelfix::fat_image();
        for (size_t i = 0; i < c.entries.size(); ++i)
            labelfix::fat_put_entry(image, i, c.entries[i].first, c.entries[i].second);
        // This has to follow fat_put_entry, which writes the name and would overwrite the marker.
        if (c.entry0_first_byte >= 0)
            image[labelfix::fat_entry_offset(0)] = static_cast<uint8_t>(c.entry0_first_byte);
        Read r = read_labels(image);
        EXPECT_EQ(r.rc, 0);   // a DOS boot sector counts as found
        EXPECT_EQ(r.dir, c.label);
    }
}

TEST(FatLabels, WithoutExtendedSignatureOnlyTheOemIdIsRead)
{
    labelfix::FatOptions o;
    o.extended = false;
    // Without the extended signature the label and filesystem id fields are not taken as present,
    // so they come back empty. The return code is still 0.
    EXPECT_EQ(read_labels(labelfix::fat_image(o)), (Read{0, "TAVRIN  ", "", "", ""}));
}

TEST(FatLabels, SetsBootSectorFieldsCutAndPadded)
{
    labels_fake::Disc d;
    d.image = labelfix::fat_image();
    SetRequest req;
    req.oemid = "LONGOEMNAME";
    req.fsname = "FAT";
    req.boot = "boot";
    // The code 1 is no failure here: the three boot sector fields are written, as the checks below
    // show, and it tells only that no directory label was set.
    EXPECT_EQ(set_labels(d, req), 1);   // nothing asked of the directory
    // In a FAT12 boot sector the OEM id is at byte 3 (8 long), the volume label at 43 (11 long)
    // and the filesystem id at 54 (8 long). LONGOEMNAME is cut to LONGOEMN, and boot gains seven
    // spaces while keeping its lower case.
    EXPECT_EQ(bytes(d.image, 3, 8), "LONGOEMN");
    EXPECT_EQ(bytes(d.image, 43, 11), "boot       ");
    EXPECT_EQ(bytes(d.image, 54, 8), "FAT     ");
    EXPECT_EQ(d.image[labelfix::fat_entry_offset(0)], 0);   // directory untouched
}

TEST(FatLabels, OemIdAloneRewritesOnlySectorZero)
{
    labels_fake::Disc d;
    d.image = labelfix::fat_image();
    Image before = d.image;
    SetRequest req;
    req.oemid = "NEWOEM";
    EXPECT_EQ(set_labels(d, req), 1);
    EXPECT_EQ(d.writes, 1);
    EXPECT_EQ(bytes(d.image, 3, 8), "NEWOEM  ");
    // Everything from the second sector on must be byte for byte what it was, so neither the FAT
    // nor the directory is touched.
    EXPECT_TRUE(std::equal(before.begin() + 512, before.end(), d.image.begin() + 512));
}

TEST(FatLabels, DirectoryLabelReplacesTheEntryInPlace)
{
    labels_fake::Disc d;
    d.image = labelfix::fat_image();
    // Attribute 0x27 is a system file with its read-only, hidden, system and archive bits. It
    // lacks 0x08, so the replacement must leave it alone and take entry 1.
    labelfix::fat_put_entry(d.image, 0, "IO      SYS", 0x27);
    labelfix::fat_put_entry(d.image, 1, "OLD", 0x08);
    // Byte 26 begins the entry's starting cluster number. A volume label owns no data, so
    // replacing one has to zero this field and not just change the name.
    d.image[labelfix::fat_entry_offset(1) + 26] = 0x55;   // junk to be cleared
    SetRequest req;
    req.dir = "New Label";
    EXPECT_EQ(set_labels(d, req), 0);
    const size_t at = labelfix::fat_entry_offset(1);
    EXPECT_EQ(bytes(d.image, at, 11), "New Label  ");
    EXPECT_EQ(d.image[at + 11], 0x08);
    EXPECT_NE(vstore_get_le16(d.image.data() + at + 24), 0);   // a date was stamped
    EXPECT_EQ(d.image[at + 26], 0);
    EXPECT_EQ(d.image[labelfix::fat_entry_offset(2)], 0);      // no second entry
    EXPECT_EQ(read_labels(d.image).dir, "New Label  ");
}

TEST(FatLabels, LabelInALaterDirectorySector)
{
    labels_fake::Disc d;
    d.image = labelfix::fat_image();
    // A 512-byte sector holds 16 entries of 32 bytes, so these files fill entries 0 to 15 of the
    // first directory sector and entry 16, the first of the second.
    for (size_t i = 0; i < 17; ++i) labelfix::fat_put_entry(d.image, i, "FILE", 0x20);
    labelfix::fat_put_entry(d.image, 17, "SECOND SECT", 0x08);   // entry 1 of sector 6
    EXPECT_EQ(read_labels(d.image).dir, "SECOND SECT");
    SetRequest req;
    req.dir = "MOVED ON";
    EXPECT_EQ(set_labels(d, req), 0);
    // The root directory starts at sector 5. Entry 17 is 16 + 1, so it lies one sector on and 32
    // bytes in, at 6 * 512 + 32 = 3104.
    EXPECT_EQ(bytes(d.image, 6 * 512 + 32, 11), "MOVED ON   ");
    // Entry 18 is still the end marker: the label found in the second sector was replaced there
    // and no new one was appended.
    EXPECT_EQ(d.image[labelfix::fat_entry_offset(18)], 0);
}

TEST(FatLabels, DirectoryLabelCreatedInFirstFreeEntry)
{
    struct Case {
        const char *what;
        uint8_t entry1_first;
        size_t expected_index;
    };
    // Both markers make entry 1 usable for a new label, and in both cases it is the first such
    // entry, so the expected index is the same.
    const Case cases[] = {{"freed entry", 0xE5, 1}, {"end of directory", 0x00, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        labels_fake::Disc d;
        d.image = labelfix::fat_image();
        labelfix::fat_put_entry(d.image, 0, "FILE    TXT", 0x20);
        labelfix::fat_put_entry(d.image, 1, "DELETED TXT", 0x20);
        labelfix::fat_put_entry(d.image, 2, "OTHER   TXT", 0x20);
        d.image[labelfix::fat_entry_offset(1)] = c.entry1_first;
        SetRequest req;
        req.dir = "FRESH";
        EXPECT_EQ(set_labels(d, req), 0);
        EXPECT_EQ(bytes(d.image, labelfix::fat_entry_offset(c.expected_index), 11), "FRESH      ");
        // The entry behind the new label keeps its contents, which shows that creating a label
        // writes one entry and not the rest of the sector.
        EXPECT_EQ(bytes(d.image, labelfix::fat_entry_offset(2), 11), "OTHER   TXT");
    }
    // A root directory that begins with its end: the label goes first.
    labels_fake::Disc d;
    d.image = labelfix::fat_image();
    SetRequest req;
    req.dir = "FIRST";
    EXPECT_EQ(set_labels(d, req), 0);
    EXPECT_EQ(bytes(d.image, labelfix::fat_entry_offset(0), 11), "FIRST      ");
}

TEST(FatLabels, LabelOptionWithoutExtendedSignatureSetsTheDirectoryOnly)
{
    labelfix::FatOptions o;
    o.extended = false;
    labels_fake::Disc d;
    d.image = labelfix::fat_image(o);
    Image before = d.image;
    SetRequest req;
    // One text for both labels is treated as a request that may land in either place. The boot
    // sector has no label field here, so the directory takes it and the result is 0, whereas a
    // boot label alone on such a disc is refused.
    req.boot = req.dir = "SHARED";
    EXPECT_EQ(set_labels(d, req), 0);
    // The first 512 bytes are compared because writing a label at its usual offset would overwrite
    // bytes that are not a label field on this disc.
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + 512, d.image.begin()));
    EXPECT_EQ(bytes(d.image, labelfix::fat_entry_offset(0), 11), "SHARED     ");
}

// Texts the disc has no place for, and a directory without room, are
// refused before anything is written.
TEST(FatLabels, RefusedRequestsWriteNothing)
{
    labelfix::FatOptions plain;
    plain.extended = false;
    struct Case {
        const char *what;
        Image image;
        SetRequest req;
    };
    Image full = labelfix::fat_image();
    labelfix::fat_fill_root(full);
    Image full_plain = labelfix::fat_image(plain);
    labelfix::fat_fill_root(full_plain);
    // The requests start empty and are filled in by index below, so the order of this table and
    // the numbers used there must be kept in step.
    std::vector<Case> cases = {
        {"boot label without extended signature", labelfix::fat_image(plain), {}},
        {"filesystem id without extended signature", labelfix::fat_image(plain), {}},
        {"full directory", full, {}},
        {"full directory with boot label as well", full, {}},
        {"full directory, one text for both labels", full_plain, {}},
        {"OEM id of an Apricot disc", labelfix::apricot_image(), {}},
    };
    cases[0].req.boot = "X";
    cases[1].req.fsname = "X";
    cases[2].req.dir = "X";
    cases[3].req.boot = "X";
    // This boot sector could take the boot label, but the full directory cannot take the other.
    // The request is refused as a whole, so room must be checked before the boot sector is
    // written.
    cases[3].req.dir = "X";
    // Neither place exists here: there is no label field in the boot sector and no free entry in
    // the directory, so even one text for both labels is refused.
    cases[4].req.boot = cases[4].req.dir = "X";
    cases[5].req.oemid = "X";
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        labels_fake::Disc d;
        d.image = c.image;
        EXPECT_EQ(set_labels(d, c.req), TAV_ERR_DISC_UNSUITABLE);
        EXPECT_EQ(d.writes, 0);
        // Comparing the image as well as the write count shows that the refused request left no
        // trace on the disc.
        EXPECT_EQ(d.image, c.image);
    }
}

TEST(FatLabels, ApricotDiscReadsAsNothingFoundUnlessLabelled)
{
    Image image = labelfix::apricot_image();
    Read r = read_labels(image);
    // The code 1 says that no label was found, even though the OEM id and filesystem texts are
    // filled in. Callers must not take 1 to mean that every field is empty.
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.oemid, " Apricot");
    EXPECT_EQ(r.fsname, "FAT12   ");
    EXPECT_EQ(r.boot, "");

    labels_fake::Disc d;
    d.image = image;
    SetRequest req;
    req.dir = "APRILABEL";
    EXPECT_EQ(set_labels(d, req), 0);
    // The Apricot boot sector stays as it was, since the label goes into the directory. Once it is
    // there, the same read answers 0.
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + 512, d.image.begin()));
    r = read_labels(d.image);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.dir, "APRILABEL  ");
}

TEST(FatLabels, ReadAndWriteFailuresArePassedUp)
{
    Image image = labelfix::fat_image();
    labelfix::fat_put_entry(image, 0, "LABEL", 0x08);
    struct Case {
        const char *what;
        // The number of the sector whose read fails, or -1 for none. Sector 0 is the boot sector
        // and sector 5 the first of the root directory.
        long fail_read;
        int write_error;
        bool set;
        int expected;
    };
    const Case cases[] = {
        {"boot sector unreadable when reading", 0, 0, false, TAV_ERR_DATA_ERROR},
        {"directory unreadable when reading", 5, 0, false, TAV_ERR_DATA_ERROR},
        {"boot sector unreadable when setting", 0, 0, true, TAV_ERR_DATA_ERROR},
        {"directory unreadable when setting", 5, 0, true, TAV_ERR_DATA_ERROR},
        {"read-only disc", -1, TAV_ERR_READ_ONLY, true, TAV_ERR_READ_ONLY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        labels_fake::Disc d;
        d.image = image;
        labels_fake::Open disc(d);
        ASSERT_TRUE(disc.ok());
        d.fail_read = c.fail_read;   // after the probe has read the boot sector
        d.write_error = c.write_error;
        // Setting asks for an OEM id and a directory label together. With sector 5 unreadable the
        // OEM id could still be written, so the unchanged image below proves that the directory is
        // read before anything is stored.
        int rc = c.set ? set_disc_labels(disc.get(), disc.geometry(), "OEM", nullptr, nullptr,
                                         "NEW")
                       : read_labels(disc).rc;
        EXPECT_EQ(rc, c.expected);
        EXPECT_EQ(d.image, image);
    }
}

TEST(FatLabels, DirLabelNeedsTheFilesystemOptions)
{
    labels_fake::Disc d;
    d.image = labelfix::fat_image();
    labels_fake::Open disc(d);
    ASSERT_TRUE(disc.ok());
    char text[LABEL_DIR_SIZE] = "";
    // A disc without the options (as an unrecognised one) cannot be searched.
    labels_fake::Disc bare;
    bare.image = no_filesystem();
    labels_fake::Open none(bare);
    // The geometry comes from the good disc, so the missing filesystem options are the one thing
    // that can cause this error.
    EXPECT_EQ(fat_dir_label(none.get(), disc.geometry(), text, DIR_LABEL_READ),
              TAV_ERR_FEATURE_NOT_AVAILABLE);
    EXPECT_EQ(fat_dir_label(disc.get(), disc.geometry(), text, 3), TAV_ERR_BAD_PARAMETER);
    // On a disc without a label, reading and replacing both answer 1, and replacing does not make
    // an entry. Creating does, as the next calls show.
    EXPECT_EQ(fat_dir_label(disc.get(), disc.geometry(), text, DIR_LABEL_READ), 1);
    EXPECT_EQ(fat_dir_label(disc.get(), disc.geometry(), text, DIR_LABEL_REPLACE), 1);
    // The same buffer carries the label in and out: creating takes its text from here, and the
    // read that follows overwrites it with the stored name padded to 11 characters.
    std::strcpy(text, "MADE");
    EXPECT_EQ(fat_dir_label(disc.get(), disc.geometry(), text, DIR_LABEL_CREATE), 0);
    EXPECT_EQ(fat_dir_label(disc.get(), disc.geometry(), text, DIR_LABEL_READ), 0);
    EXPECT_STREQ(text, "MADE       ");
}

// ---- CP/M -------------------------------------------------------------------

const uint8_t kOldStamp[4] = {0x01, 0x00, 0x12, 0x34};

TEST(CpmLabels, DiscWithoutLabelGivesNothingFound)
{
    // The disc is recognised, as the filesystem text shows, yet the code is 1 because its
    // directory holds no label entry.
    EXPECT_EQ(read_labels(labelfix::pcw_image()), (Read{1, "", "CP/M    ", "", ""}));
}

TEST(CpmLabels, ReadsTheLabelEntryWithADot)
{
    Image image = labelfix::pcw_image();
    labelfix::cpm_put_file(image, 0, "PROGRAM COM");
    labelfix::cpm_put_label(image, 5, "DATA    BAK", kOldStamp, kOldStamp);
    Read r = read_labels(image);
    EXPECT_EQ(r.rc, 0);
    // The entry stores 8 name and 3 type characters without a dot. The read puts the dot between
    // them and keeps the padding, giving 12 characters.
    EXPECT_EQ(r.dir, "DATA    .BAK");
}

TEST(CpmLabels, CreatesALabelWithBothStamps)
{
    labels_fake::Disc d;
    d.image = labelfix::pcw_image();
    labelfix::cpm_put_file(d.image, 0, "PROGRAM COM");
    SetRequest req;
    req.dir = "DATA.BAK";
    const std::time_t before = std::time(nullptr);
    EXPECT_EQ(set_labels(d, req), 0);
    const size_t at = labelfix::cpm_entry_offset(1);   // the first free entry
    // The first byte of a CP/M directory entry is normally a user number; 0x20 marks the entry as
    // the disc label.
    EXPECT_EQ(d.image[at], 0x20);
    EXPECT_EQ(bytes(d.image, at + 1, 11), "DATA    BAK");
    EXPECT_EQ(d.image[at + 12] & 1, 1);
    uint8_t stamp[4];
    cpm_datestamp(before, stamp);
    // Just the 16-bit day number is compared, because the hour and minute may have moved on
    // between the two readings of the clock.
    EXPECT_EQ(vstore_get_le16(d.image.data() + at + 24), vstore_get_le16(stamp));
    // A new label has the same creation stamp (bytes 24 to 27) and update stamp (bytes 28 to 31).
    EXPECT_EQ(bytes(d.image, at + 24, 4), bytes(d.image, at + 28, 4));
    EXPECT_EQ(read_labels(d.image).dir, "DATA    .BAK");
}

TEST(CpmLabels, ReplacingKeepsTheCreationStamp)
{
    labels_fake::Disc d;
    d.image = labelfix::pcw_image();
    labelfix::cpm_put_label(d.image, 3, "OLD        ", kOldStamp, kOldStamp);
    d.image[labelfix::cpm_entry_offset(3) + 12] = 0x60;   // other flag bits stay
    SetRequest req;
    req.dir = "NEWNAME";
    EXPECT_EQ(set_labels(d, req), 0);
    const size_t at = labelfix::cpm_entry_offset(3);
    EXPECT_EQ(bytes(d.image, at + 1, 11), "NEWNAME    ");
    // Bit 0 says that the label exists and is added to the flags already there: 0x60 | 0x01 =
    // 0x61. Storing a plain 1 would switch off the other flags.
    EXPECT_EQ(d.image[at + 12], 0x61);
    // The creation stamp at byte 24 survives the replacement, while the update stamp at byte 28
    // must have moved on from the old one.
    EXPECT_EQ(bytes(d.image, at + 24, 4), bytes(Image(kOldStamp, kOldStamp + 4), 0, 4));
    EXPECT_NE(bytes(d.image, at + 28, 4), bytes(Image(kOldStamp, kOldStamp + 4), 0, 4));
    // Entry 0 was free from the start. A search that settled for the first free entry before
    // looking for an existing label would have left two labels on the disc.
    EXPECT_EQ(d.image[labelfix::cpm_entry_offset(0)], 0xE5);   // no second label made
}

TEST(CpmLabels, LabelTextsBecomeNameAndType)
{
    const std::pair<const char *, const char *> cases[] = {
        {"DATA.BAK", "DATA    BAK"},
        {"ABCDEFGHIJKLMN", "ABCDEFGHIJK"},
        {"A.B.C", "A       B.C"},
        {"LONGNAME12.TXT", "LONGNAMET  "},
        {".X", "        X  "},
        {"", "           "},
    };
    // The first dot divides name from type, so A.B.C gives the type B.C. Without a dot the text
    // runs on through all 11 places. LONGNAME12.TXT keeps one letter of its type, which is what
    // its first 12 characters, LONGNAME12.T, give once the name is held to 8. An empty text is
    // stored as 11 spaces.
    for (const auto &[text, stored] : cases) {
        SCOPED_TRACE(text);
        labels_fake::Disc d;
        d.image = labelfix::pcw_image();
        labels_fake::Open disc(d);
        ASSERT_TRUE(disc.ok());
        char label[LABEL_DIR_SIZE];
        std::strcpy(label, text);
        EXPECT_EQ(cpm_dir_label(disc.get(), disc.geometry(), label, DIR_LABEL_CREATE), 0);
        EXPECT_EQ(bytes(d.image, labelfix::cpm_entry_offset(0) + 1, 11), stored);
    }
}

TEST(CpmLabels, RefusedRequestsWriteNothing)
{
    Image full = labelfix::pcw_image();
    // Every directory entry is taken by a file, so there is no free one left for a label.
    for (size_t i = 0; i < labelfix::kCpmDirEntries; ++i) labelfix::cpm_put_file(full, i, "F");
    struct Case {
        const char *what;
        Image image;
        SetRequest req;
    };
    std::vector<Case> cases = {
        {"full directory", full, {}},
        {"OEM id", labelfix::pcw_image(), {}},
        {"boot label alone", labelfix::pcw_image(), {}},
        {"boot and directory labels that differ", labelfix::pcw_image(), {}},
    };
    cases[0].req.dir = "X";
    cases[1].req.oemid = "X";
    cases[2].req.boot = "X";
    // CP/M has one place for a label, so two different texts cannot both be kept and neither is
    // written. Equal texts are accepted further down.
    cases[3].req.boot = "X";
    cases[3].req.dir = "Y";
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        labels_fake::Disc d;
        d.image = c.image;
        EXPECT_EQ(set_labels(d, c.req), TAV_ERR_DISC_UNSUITABLE);
        EXPECT_EQ(d.image, c.image);
    }
    // One text for both labels lands in the directory.
    labels_fake::Disc d;
    d.image = labelfix::pcw_image();
    SetRequest both;
    both.boot = both.dir = "BOTH";
    EXPECT_EQ(set_labels(d, both), 0);
    // The dot appears even when the type is blank, so BOTH reads back as eight name characters, a
    // dot and three spaces.
    EXPECT_EQ(read_labels(d.image).dir, "BOTH    .   ");
}

TEST(CpmLabels, DirectoryReadFailureIsReported)
{
    labels_fake::Disc d;
    d.image = labelfix::pcw_image();
    labels_fake::Open disc(d);
    ASSERT_TRUE(disc.ok());
    // The failure is set in the directory's second sector, after the first has been read well. A
    // search broken off there must be reported and not be taken for a directory without a label.
    d.fail_read = labelfix::kCpmDirSector + 1;
    EXPECT_EQ(read_labels(disc).rc, TAV_ERR_DATA_ERROR);
}

TEST(CpmLabels, ParametersComeFromTheOptions)
{
    labels_fake::Disc d;
    d.image = labelfix::pcw_image();
    labels_fake::Open disc(d);
    ASSERT_TRUE(disc.ok());
    char label[LABEL_DIR_SIZE] = "";
    // AL0 marks which allocation blocks hold the directory. With it set to zero after the probe,
    // the label search has no block to look in and answers 1, which shows that the options are
    // consulted at each call.
    ASSERT_EQ(tav_option_store(disc.get(), "FS:CP/M:AL0", 0, 0), 0);
    EXPECT_EQ(cpm_dir_label(disc.get(), disc.geometry(), label, DIR_LABEL_READ), 1);
    // A disc the options do not describe is not taken for CP/M at all.
    EXPECT_EQ(read_labels(disc).fsname, "");

    labels_fake::Disc bare;
    bare.image = no_filesystem();
    labels_fake::Open none(bare);
    EXPECT_EQ(cpm_dir_label(none.get(), disc.geometry(), label, DIR_LABEL_READ),
              TAV_ERR_FEATURE_NOT_AVAILABLE);
}

TEST(CpmLabels, DateStamps)
{
    struct Case {
        std::time_t seconds;
        uint8_t stamp[4];
    };
    // The stamp is a day count, low byte first, with 1 January 1978 as day 1, then hour and minute
    // in BCD. For 1 January 2000 the count is 8035 days + 1 = 8036 = 0x1F64, stored as 0x64, 0x1F;
    // 12:34 becomes 0x12, 0x34 and the 56 seconds are dropped. The times are UTC.
    const Case cases[] = {
        {252460800, {0x01, 0x00, 0x00, 0x00}},        // 1 January 1978, 00:00
        {946730096, {0x64, 0x1F, 0x12, 0x34}},        // 1 January 2000, 12:34:56
        {1700000000, {0x72, 0x41, 0x22, 0x13}},       // 14 November 2023, 22:13:20
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.seconds);
        uint8_t stamp[4] = {};
        cpm_datestamp(c.seconds, stamp);
        // Copied into vectors because comparing the arrays themselves would compare addresses.
        EXPECT_EQ(std::vector<uint8_t>(stamp, stamp + 4), std::vector<uint8_t>(c.stamp, c.stamp + 4));
    }
}

// ---- Acorn DFS ----------------------------------------------------------------

TEST(DfsLabels, TitleIsTheDirectoryLabel)
{
    // A title has 12 characters. One that ends early, at a NUL or by being shorter, is read back
    // filled up with spaces.
    const std::pair<std::string, const char *> cases[] = {
        {"GAMESDISC123", "GAMESDISC123"},
        {std::string("GAMES\0\0\0", 8), "GAMES       "},
        {"ELEVENCHARS", "ELEVENCHARS "},
    };
    for (const auto &[title, label] : cases) {
        SCOPED_TRACE(label);
        EXPECT_EQ(read_labels(labelfix::dfs_image(title)),
                  (Read{0, "  Acorn ", "DFS     ", "", label}));
    }
}

TEST(DfsLabels, SetsTheTitleAcrossBothCatalogueSectors)
{
    labels_fake::Disc d;
    d.image = labelfix::dfs_image("OLDTITLE");
    SetRequest req;
    req.dir = "A NEW TITLE IS LONG";
    EXPECT_EQ(set_labels(d, req), 0);
    // The title is cut to 12 characters, A NEW TITLE and a space. The first 8 go to the start of
    // sector 0 and the other 4 to the start of sector 1, at byte 256.
    EXPECT_EQ(bytes(d.image, 0, 8), "A NEW TI");
    EXPECT_EQ(bytes(d.image, 256, 4), "TLE ");
    // The low byte of the disc's sector count shares sector 1 with the title: 400 is 0x190, so
    // 0x90 must remain. Sector 1 therefore has to be read, changed and written back.
    EXPECT_EQ(d.image[256 + 7], 400 & 0xFF);   // the rest of the catalogue stays
    EXPECT_EQ(read_labels(d.image).dir, "A NEW TITLE ");

    labels_fake::Disc shorter;
    shorter.image = labelfix::dfs_image("OLDTITLE1234");
    req.dir = "HI";
    EXPECT_EQ(set_labels(shorter, req), 0);
    EXPECT_EQ(bytes(shorter.image, 0, 8), "HI      ");
    // A title that fits in sector 0 must still blank the four characters in sector 1, or the old
    // 1234 would show up behind HI.
    EXPECT_EQ(bytes(shorter.image, 256, 4), "    ");
}

TEST(DfsLabels, BootLabelOrOemIdHasNoPlace)
{
    Image image = labelfix::dfs_image("TITLE");
    for (int which = 0; which < 3; ++which) {
        SCOPED_TRACE(which);
        labels_fake::Disc d;
        d.image = image;
        SetRequest req;
        if (which == 0) req.boot = "X";
        if (which == 1) req.oemid = "X";
        if (which == 2) req.fsname = "X";
        EXPECT_EQ(set_labels(d, req), TAV_ERR_DISC_UNSUITABLE);
        EXPECT_EQ(d.image, image);
    }
}

TEST(DfsLabels, CatalogueReadFailureIsReported)
{
    // The title is split over sectors 0 and 1, so failure of either must stop both reading and
    // setting.
    for (long sector : {0L, 1L}) {
        SCOPED_TRACE(sector);
        labels_fake::Disc d;
        d.image = labelfix::dfs_image("TITLE");
        labels_fake::Open disc(d);
        ASSERT_TRUE(disc.ok());
        d.fail_read = sector;
        EXPECT_EQ(read_labels(disc).rc, TAV_ERR_DATA_ERROR);
        EXPECT_EQ(set_disc_labels(disc.get(), disc.geometry(), nullptr, nullptr, nullptr, "T"),
                  TAV_ERR_DATA_ERROR);
    }
}

// ---- Macintosh --------------------------------------------------------------

TEST(MacLabels, VolumeNameIsTheBootLabel)
{
    const struct {
        bool hfs;
        const char *fsname;
    } cases[] = {{true, "HFS     "}, {false, "MFS     "}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fsname);
        // The volume name is reported as the boot label and, unlike the FAT fields, without
        // padding. The directory label stays empty.
        EXPECT_EQ(read_labels(labelfix::mac_image(c.hfs, "Macintosh HD")),
                  (Read{0, "  Apple ", c.fsname, "Macintosh HD", ""}));
    }
}

TEST(MacLabels, OverlongLengthByteIsCut)
{
    Image image = labelfix::mac_image(true, std::string(31, 'N'));
    EXPECT_EQ(read_labels(image).boot, std::string(27, 'N'));
    // The name is a length byte followed by at most 27 characters. A length of 255 must be held to
    // 27, or the read would run on into the fields behind the name.
    image[labelfix::kMdbName] = 0xFF;
    EXPECT_EQ(read_labels(image).boot, std::string(27, 'N'));
}

TEST(MacLabels, SettingRewritesTheWholeNameField)
{
    labels_fake::Disc d;
    // This name has exactly 27 characters and so fills the field, leaving old text for a shorter
    // name to clear.
    d.image = labelfix::mac_image(true, "An old and rather long name");
    SetRequest req;
    req.boot = "Short";
    EXPECT_EQ(set_labels(d, req), 0);
    EXPECT_EQ(d.image[labelfix::kMdbName], 5);
    EXPECT_EQ(bytes(d.image, labelfix::kMdbName + 1, 5), "Short");
    // After the length byte and the 5 letters, the remaining 27 - 5 = 22 bytes must be zero, so
    // nothing of the old name is left.
    EXPECT_EQ(bytes(d.image, labelfix::kMdbName + 6, 22), std::string(22, '\0'));
    EXPECT_EQ(read_labels(d.image).boot, "Short");

    // Held in a named string because the request stores just the pointer; a temporary would be
    // gone before the label is set.
    const std::string longer(31, 'L');
    req.boot = longer.c_str();
    EXPECT_EQ(set_labels(d, req), 0);
    EXPECT_EQ(d.image[labelfix::kMdbName], 27);
    EXPECT_EQ(bytes(d.image, labelfix::kMdbName + 1, 27), std::string(27, 'L'));
    EXPECT_EQ(d.image[labelfix::kMdbName + 28], 0);   // the field ends there
}

TEST(MacLabels, OneTextForBothLabelsNamesTheVolume)
{
    Image image = labelfix::mac_image(false, "Old");
    labels_fake::Disc d;
    d.image = image;
    SetRequest both;
    // A Macintosh disc has no place for a directory label, but the same text given for both is
    // satisfied by the volume name. The loop below shows that a directory label alone is refused.
    both.boot = both.dir = "Shared";
    EXPECT_EQ(set_labels(d, both), 0);
    EXPECT_EQ(read_labels(d.image).boot, "Shared");

    for (int which = 0; which < 2; ++which) {
        SCOPED_TRACE(which);
        labels_fake::Disc other;
        other.image = image;
        SetRequest req;
        if (which == 0) req.dir = "X";
        if (which == 1) {
            req.boot = "X";
            // The volume name could be set, but the OEM id has no place here, and that refuses the
            // whole request with the name unchanged.
            req.oemid = "Y";
        }
        EXPECT_EQ(set_labels(other, req), TAV_ERR_DISC_UNSUITABLE);
        EXPECT_EQ(other.image, image);
    }
}

TEST(MacLabels, DirectoryBlockReadFailureIsReported)
{
    labels_fake::Disc d;
    d.image = labelfix::mac_image(true, "Vol");
    labels_fake::Open disc(d);
    ASSERT_TRUE(disc.ok());
    // Sector 2 holds the block with the volume name. It is made to fail after opening, so that the
    // probe still recognises the disc.
    d.fail_read = 2;
    EXPECT_EQ(read_labels(disc).rc, TAV_ERR_DATA_ERROR);
    EXPECT_EQ(set_disc_labels(disc.get(), disc.geometry(), nullptr, nullptr, "New", nullptr),
              TAV_ERR_DATA_ERROR);
}

// ---- Discs of no known kind -----------------------------------------------

TEST(UnknownLabels, NothingToReadAndNowhereToWrite)
{
    // A boot sector that gives a geometry but no filesystem options.
    Image image(4 * 512, 0x11);
    image[0] = 0x18;   // 1 cylinder, 1 head, 2 sectors of 512 bytes
    image[2] = 1;
    image[3] = 1;
    image[4] = 2;
    labels_fake::Disc d;
    d.image = image;
    labels_fake::Open disc(d);
    ASSERT_TRUE(disc.ok());
    Read r = read_labels(disc);
    // The code is 0 with all four fields empty, unlike the 1 from a CP/M disc without a label, so
    // callers have to look at the texts as well.
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.oemid + r.fsname + r.boot + r.dir, "");

    // A request that asks for nothing succeeds, even on a disc with no place for any label.
    EXPECT_EQ(set_disc_labels(disc.get(), disc.geometry(), nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(set_disc_labels(disc.get(), disc.geometry(), "O", nullptr, nullptr, nullptr),
              TAV_ERR_DISC_UNSUITABLE);
    // The same text for both labels needs at least one of the two places, and this disc offers
    // neither.
    EXPECT_EQ(set_disc_labels(disc.get(), disc.geometry(), nullptr, nullptr, "L", "L"),
              TAV_ERR_DISC_UNSUITABLE);
    EXPECT_EQ(d.writes, 0);
    EXPECT_EQ(d.image, image);
}

TEST(UnknownLabels, NullArguments)
{
    DiscGeometry g{};
    char text[LABEL_DIR_SIZE] = "x";
    EXPECT_EQ(get_disc_labels(nullptr, &g, text, nullptr, nullptr, nullptr), TAV_ERR_BAD_POINTER);
    // The output is cleared even though the call fails on the null disc, so a caller does not see
    // an old text. The null output pointers beside it are accepted.
    EXPECT_STREQ(text, "");
    EXPECT_EQ(set_disc_labels(nullptr, &g, "a", nullptr, nullptr, nullptr), TAV_ERR_BAD_POINTER);
    EXPECT_EQ(fat_dir_label(nullptr, &g, text, DIR_LABEL_READ), TAV_ERR_BAD_POINTER);
    EXPECT_EQ(cpm_dir_label(nullptr, &g, text, DIR_LABEL_READ), TAV_ERR_BAD_POINTER);
}

// ---- The label options ------------------------------------------------------

TEST(LabelOptions, TakesEachOptionAndLabelOverridesBoth)
{
    struct Case {
        std::vector<std::string> args;
        const char *oemid, *fsname, *boot, *dir;
        std::vector<std::string> left;
    };
    const Case cases[] = {
        {{"-oemid", "O", "-fsid", "F", "-bootlabel", "B", "-dirlabel", "D", "img"},
         "O", "F", "B", "D", {"img"}},
        {{"-dirlabel", "D", "-label", "L", "-bootlabel", "B", "img"}, nullptr, nullptr, "L", "L",
         {"img"}},
        {{"img", "-LABEL", "Mixed Case"}, nullptr, nullptr, "Mixed Case", "Mixed Case", {"img"}},
        {{"-type", "raw", "img"}, nullptr, nullptr, nullptr, nullptr, {"-type", "raw", "img"}},
        {{"--", "-label", "x"}, nullptr, nullptr, nullptr, nullptr, {"--", "-label", "x"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> words = {"tavlabel"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        std::vector<char *> argv;
        for (std::string &w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        int argc = static_cast<int>(words.size());
        LabelTexts texts;
        get_label_options(argc, argv.data(), texts);
        auto same = [](const tavrin::MallocPtr<char> &got, const char *want) {
            return want ? got && std::string(got.get()) == want : got == nullptr;
        };
        EXPECT_TRUE(same(texts.oemid, c.oemid));
        EXPECT_TRUE(same(texts.fsname, c.fsname));
        EXPECT_TRUE(same(texts.boot, c.boot));
        EXPECT_TRUE(same(texts.dir, c.dir));
        EXPECT_TRUE(texts.boot == nullptr || texts.boot != texts.dir);   // separate heap copies
        std::vector<std::string> left(argv.begin() + 1, argv.begin() + argc);
        EXPECT_EQ(left, c.left);
    }
}

}  // namespace
