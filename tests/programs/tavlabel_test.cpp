// tavlabel run end to end on images the tests build themselves: the four
// lines it shows for each kind of filesystem, setting labels with each
// option, refusals, failures and the command line's corners.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "labels_fixtures.h"
#include "lzhuf_encoder.h"
#include "programs_files.h"
#include "run_program.h"
#include "tele_builder.h"
#include "unprivileged.h"
#include "tavrin/tavrin.h"

namespace {

using labelfix::Image;
using tavtest::ProgramResult;
using tavtest::program_path;
using tavtest::read_file;
using tavtest::ScratchDir;
using tavtest::write_file;

const std::string kUsage =
    "Syntax: \n      TAVLABEL { options } dskimage\n\nOptions are:\n"
    "    -oemid <text>     : Set OEM identifier\n"
    "    -fsid <text>      : Set filesystem ID\n"
    "    -label <text>     : Set disk label in boot sector and root directory\n"
    "    -bootlabel <text> : Set disk label in boot sector only\n"
    "    -dirlabel <text>  : Set disk label in root directory only\n"
    "\nDefault type is autodetect.\n\n"
    "eg: TAVLABEL myfile.DSK\n    TAVLABEL -label 'Boot floppy' myfile.DSK \n";

const std::string kFailure =
    "Failed to get / set drive labels. Possibly the disc or file does not contain a\n"
    "filesystem that Tavrin recognises.\n";

std::string failure(int err)
{
    return kFailure + tav_strerror(err) + "\n";
}

std::string shown(const std::string &fs, const std::string &oem, const std::string &boot,
                  const std::string &dir)
{
    return "Filesystem:       " + fs + "\nOEM ID:           " + oem +
           "\nBootsector label: " + boot + "\nDisk label:       " + dir + "\n";
}

// A FAT image with a volume-label entry after one file.
Image labelled_fat()
{
    Image image = labelfix::fat_image();
    labelfix::fat_put_entry(image, 0, "README  TXT", 0x20);
    labelfix::fat_put_entry(image, 1, "VOLUME", 0x08);
    return image;
}

// A disc of no known filesystem: its boot sector gives only a geometry.
Image geometry_only_image()
{
    Image image(2 * 512, 0x11);
    image[0] = 0x18;
    image[2] = 1;
    image[3] = 1;
    image[4] = 2;
    return image;
}

// The disc as an IMD file of the kind a 40-track double-density disc read
// in a high-density drive gives: every track mode 4 (300 kbit/s MFM), 9
// sectors, uniform sectors stored as their fill byte.
Image imd_of(const Image &disc)
{
    Image file;
    const std::string head = "IMD 1.18: 05/01/2027 04:00:00\r\nRead at 300 kbit/s\x1A";
    file.insert(file.end(), head.begin(), head.end());
    for (uint8_t c = 0; c < 40; ++c)
        for (uint8_t h = 0; h < 2; ++h) {
            const Image rec = {4, c, h, 9, 2, 1, 2, 3, 4, 5, 6, 7, 8, 9};
            file.insert(file.end(), rec.begin(), rec.end());
            for (size_t s = 0; s < 9; ++s) {
                const auto at = disc.begin() + static_cast<long>(((c * 2u + h) * 9 + s) * 512);
                if (std::all_of(at, at + 512, [&](uint8_t b) { return b == *at; })) {
                    file.push_back(2);
                    file.push_back(*at);
                } else {
                    file.push_back(1);
                    file.insert(file.end(), at, at + 512);
                }
            }
        }
    return file;
}

// The mode byte of every track record of an IMD file, in file order.
std::vector<uint8_t> imd_modes(const Image &file)
{
    std::vector<uint8_t> modes;
    size_t at = static_cast<size_t>(std::find(file.begin(), file.end(), 0x1A) - file.begin()) + 1;
    while (at + 5 <= file.size()) {
        const uint8_t head = file[at + 2], n = file[at + 3], size = file[at + 4];
        modes.push_back(file[at]);
        at += 5 + n + ((head & 0x80) ? n : 0) + ((head & 0x40) ? n : 0);
        std::vector<size_t> lengths(n, size_t{128} << (size & 7));
        if (size == 0xFF) {
            for (size_t i = 0; i < n; ++i) lengths[i] = file[at + 2 * i] | file[at + 2 * i + 1] << 8;
            at += 2u * n;
        }
        for (size_t i = 0; i < n && at < file.size(); ++i) {
            const uint8_t status = file[at++];
            at += status == 0 ? 0 : status % 2 ? lengths[i] : 1;
        }
    }
    EXPECT_EQ(at, file.size());
    return modes;
}

class TavlabelTest : public testing::Test {
protected:
    ProgramResult tavlabel(const std::vector<std::string> &args)
    {
        tavtest::RunOptions options =
            tavtest::own_environment(home_.path(), tmp_.path(), dir_.path());
        return tavtest::run_program(program_path("tavlabel"), args, options);
    }
    std::string put(const std::string &name, const Image &image)
    {
        write_file(dir_.file(name), image);
        return name;
    }
    // Runs with the args on the image written as "disc.img".
    ProgramResult tavlabel_on(const Image &image, std::vector<std::string> args)
    {
        put("disc.img", image);
        args.push_back("disc.img");
        return tavlabel(args);
    }
    Image contents(const std::string &name) const { return read_file(dir_.file(name)); }

    ScratchDir dir_, tmp_, home_;
};

TEST_F(TavlabelTest, ShowsTheLabelsOfEachKindOfDisc)
{
    Image cpm_labelled = labelfix::pcw_image();
    const uint8_t stamp[4] = {1, 0, 0, 0};
    labelfix::cpm_put_label(cpm_labelled, 2, "WORK    DSK", stamp, stamp);
    const Image unknown = geometry_only_image();
    const struct {
        const char *what;
        Image image;
        std::string expected;
    } cases[] = {
        {"FAT", labelled_fat(), shown("FAT12   ", "TAVRIN  ", "BOOT LABEL ", "VOLUME     ")},
        {"Apricot", labelfix::apricot_image(), shown("FAT12   ", " Apricot", "", "")},
        {"CP/M without label", labelfix::pcw_image(), shown("CP/M    ", "", "", "")},
        {"CP/M", cpm_labelled, shown("CP/M    ", "", "", "WORK    .DSK")},
        {"DFS", labelfix::dfs_image("ACORN TITLE"), shown("DFS     ", "  Acorn ", "", "ACORN TITLE ")},
        {"HFS", labelfix::mac_image(true, "Apple Volume"), shown("HFS     ", "  Apple ", "Apple Volume", "")},
        {"MFS", labelfix::mac_image(false, "Old Mac"), shown("MFS     ", "  Apple ", "Old Mac", "")},
        {"unrecognised filesystem", unknown, shown("", "", "", "")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        put("disc.img", c.image);
        ProgramResult r = tavlabel({"disc.img"});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, c.expected);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(contents("disc.img"), c.image);   // showing writes nothing
    }
}

TEST_F(TavlabelTest, EachOptionSetsItsLabel)
{
    const struct {
        std::vector<std::string> args;
        std::string expected;
    } cases[] = {
        {{"-oemid", "NEWOEM"}, shown("FAT12   ", "NEWOEM  ", "BOOT LABEL ", "VOLUME     ")},
        {{"-fsid", "FAT"}, shown("FAT     ", "TAVRIN  ", "BOOT LABEL ", "VOLUME     ")},
        {{"-bootlabel", "Boot only"}, shown("FAT12   ", "TAVRIN  ", "Boot only  ", "VOLUME     ")},
        {{"-dirlabel", "DIR ONLY"}, shown("FAT12   ", "TAVRIN  ", "BOOT LABEL ", "DIR ONLY   ")},
        {{"-label", "Boot floppy"}, shown("FAT12   ", "TAVRIN  ", "Boot floppy", "Boot floppy")},
        {{"-dirlabel", "IGNORED", "-label", "WINS"},
         shown("FAT12   ", "TAVRIN  ", "WINS       ", "WINS       ")},
        {{"-LABEL", "A LONGER LABEL", "-OEMID", "X"},
         shown("FAT12   ", "X       ", "A LONGER LA", "A LONGER LA")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        ProgramResult set = tavlabel_on(labelled_fat(), c.args);
        EXPECT_EQ(set.exit_code, 0) << set.err;
        EXPECT_EQ(set.out, "");
        EXPECT_EQ(set.err, "");
        ProgramResult show = tavlabel({"disc.img"});
        EXPECT_EQ(show.out, c.expected);
        EXPECT_EQ(contents("disc.img").size(), labelled_fat().size());
    }
}

TEST_F(TavlabelTest, SetsLabelsOfTheOtherKinds)
{
    const struct {
        const char *what;
        Image image;
        std::vector<std::string> args;
        std::string expected;
    } cases[] = {
        {"CP/M", labelfix::pcw_image(), {"-label", "DATA.BAK"},
         shown("CP/M    ", "", "", "DATA    .BAK")},
        {"DFS", labelfix::dfs_image("OLD"), {"-dirlabel", "NEW TITLE"},
         shown("DFS     ", "  Acorn ", "", "NEW TITLE   ")},
        {"HFS", labelfix::mac_image(true, "Old"), {"-label", "Renamed Volume"},
         shown("HFS     ", "  Apple ", "Renamed Volume", "")},
        {"Apricot", labelfix::apricot_image(), {"-dirlabel", "APRI"},
         shown("FAT12   ", " Apricot", "", "APRI       ")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ProgramResult set = tavlabel_on(c.image, c.args);
        EXPECT_EQ(set.exit_code, 0) << set.err;
        EXPECT_EQ(tavlabel({"disc.img"}).out, c.expected);
    }
}

// A label that has no place on the disc, a disc of no known filesystem and
// a directory without room are failures that leave the image as it was.
// Each refusal says why in one line before the general text.
TEST_F(TavlabelTest, LabelsWithoutAPlaceAreRefused)
{
    Image full = labelfix::fat_image();
    labelfix::fat_fill_root(full);
    labelfix::FatOptions plain;
    plain.extended = false;
    const Image unknown = geometry_only_image();
    const struct {
        const char *what;
        Image image;
        std::vector<std::string> args;
        const char *reason;
    } cases[] = {
        {"boot label of a CP/M disc", labelfix::pcw_image(), {"-bootlabel", "X"},
         "A CP/M disc has only a directory label: no OEM identifier, filesystem name or "
         "boot-sector label."},
        {"OEM id of a DFS disc", labelfix::dfs_image("T"), {"-oemid", "X"},
         "An Acorn DFS disc has only a title, its directory label: no OEM identifier, "
         "filesystem name or boot-sector label."},
        {"directory label of an HFS disc", labelfix::mac_image(true, "V"), {"-dirlabel", "X"},
         "No directory label on an HFS or MFS disc: its volume name is the boot-sector label."},
        {"unrecognised filesystem", unknown, {"-label", "X"},
         "No filesystem that holds labels was recognised on the disc."},
        {"full root directory", full, {"-label", "X"},
         "The root directory is full: no entry is free for the label."},
        {"boot label without an extended boot signature", labelfix::fat_image(plain),
         {"-bootlabel", "X"},
         "The boot sector has no extended boot signature: it holds no label or filesystem "
         "name."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ProgramResult r = tavlabel_on(c.image, c.args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string(c.reason) + "\n" + failure(TAV_ERR_DISC_UNSUITABLE));
        EXPECT_EQ(contents("disc.img"), c.image);
    }
}

TEST_F(TavlabelTest, FailuresOfTheRun)
{
    put("disc.img", labelled_fat());
    const struct {
        std::vector<std::string> args;
        int err;
    } cases[] = {
        {{"-side", "0", "disc.img"}, TAV_ERR_FEATURE_NOT_AVAILABLE},
        {{"-side", "1", "-label", "X", "disc.img"}, TAV_ERR_FEATURE_NOT_AVAILABLE},
        {{"-type", "nosuch", "disc.img"}, TAV_ERR_DRIVER_NOT_FOUND},
        {{"-type", "vorn", "disc.img"}, TAV_ERR_DISC_REJECTED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        ProgramResult r = tavlabel(c.args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, failure(c.err));
    }
    EXPECT_EQ(contents("disc.img"), labelled_fat());

    // A missing file gives the system's own text, not "Success".
    ProgramResult missing = tavlabel({"nosuch.img"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.err, kFailure + "No such file or directory\n");

    // Nothing the geometry probe recognises: the run fails at the geometry.
    put("noise.img", Image(4096, 0x77));
    ProgramResult noise = tavlabel({"noise.img"});
    EXPECT_EQ(noise.exit_code, 1);
    EXPECT_EQ(noise.err, failure(TAV_ERR_BAD_FORMAT));
}

TEST_F(TavlabelTest, ReadOnlyImageIsNotChanged)
{
    put("disc.img", labelled_fat());
    chmod(dir_.file("disc.img").c_str(), 0444);
    // Root writes any file: the program runs as a plain user.
    for (const ScratchDir *d : {&dir_, &tmp_, &home_})
        ASSERT_TRUE(tavtest::hand_over(d->path()));
    const tavtest::ChildChecks checks = tavtest::check_unprivileged([&] {
        if (access(dir_.file("disc.img").c_str(), W_OK) == 0)
            GTEST_SKIP() << "file permissions do not bind this user";
        ProgramResult r = tavlabel({"-label", "X", "disc.img"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, failure(TAV_ERR_READ_ONLY));
        EXPECT_EQ(tavlabel({"disc.img"}).exit_code, 0);   // reading still works
    });
    if (checks == tavtest::ChildChecks::skipped)
        GTEST_SKIP() << "file permissions do not bind this user";
    EXPECT_EQ(checks, tavtest::ChildChecks::passed);
    EXPECT_EQ(contents("disc.img"), labelled_fat());
}

// The disc as a plain Teledisk image, which its driver loads into a block
// store and writes back whole when the disc is closed after a change.
Image teledisk(const Image &disc)
{
    comptest::TeleBuilder td(0, 2);
    for (uint8_t c = 0; c < 40; ++c)
        for (uint8_t h = 0; h < 2; ++h) {
            td.track(9, c, h);
            for (uint8_t s = 1; s <= 9; ++s) {
                const size_t at = ((size_t{c} * 2 + h) * 9 + s - 1) * 512;
                Image data(disc.begin() + static_cast<long>(at),
                           disc.begin() + static_cast<long>(at + 512));
                td.sector(c, h, s, 2, 0, comptest::TeleBuilder::enc_raw(data));
            }
        }
    td.end();
    return td.bytes();
}

// The same in advanced compression, which only expands: the disc is
// read-only whoever runs the program.
Image advanced_teledisk(const Image &disc)
{
    const Image plain = teledisk(disc);
    return comptest::LzhufEncoder::teledisk_file(Image(plain.begin() + 12, plain.end()),
                                                 &plain[2]);
}

TEST_F(TavlabelTest, CompressedReadOnlyImageIsNotChanged)
{
    const Image adv = advanced_teledisk(labelled_fat());
    put("disc.td0", adv);
    ProgramResult show = tavlabel({"disc.td0"});
    EXPECT_EQ(show.exit_code, 0) << show.err;
    EXPECT_EQ(show.out, shown("FAT12   ", "TAVRIN  ", "BOOT LABEL ", "VOLUME     "));

    ProgramResult set = tavlabel({"-label", "X", "disc.td0"});
    EXPECT_EQ(set.exit_code, 1);
    EXPECT_EQ(set.out, "");
    EXPECT_EQ(set.err, failure(TAV_ERR_READ_ONLY));
    EXPECT_EQ(contents("disc.td0"), adv);
    EXPECT_TRUE(tmp_.entries().empty());
}

// The image is written back at close into a new file beside it, which may
// not grow past a few hundred bytes here: the close fails, and that is
// reported even when the label step had nothing to write to the directory.
TEST_F(TavlabelTest, FailingCloseIsReported)
{
    const Image image = teledisk(labelled_fat());
    ASSERT_GT(image.size(), 1024u);
    put("disc.td0", image);
    tavtest::RunOptions options;
    options.env = {{"TAVRIN", std::nullopt}, {"HOME", home_.path()}, {"TMP", tmp_.path()}};
    options.cwd = dir_.path();
    const std::string program = program_path("tavlabel");
    ProgramResult show = tavtest::run_program(program, {"disc.td0"}, options);
    EXPECT_EQ(show.exit_code, 0) << show.err;   // unchanged: nothing to write back
    for (const char *option : {"-oemid", "-label"}) {
        SCOPED_TRACE(option);
        // A file-size limit of 1024 bytes, with the signal that would end
        // the program ignored, so that the write itself fails.
        tavtest::RunOptions limited = options;
        limited.file_size_limit = 1024;
        ProgramResult r = tavtest::run_program(program, {option, "X", "disc.td0"}, limited);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err.rfind(kFailure, 0), 0u) << r.err;
        EXPECT_GT(r.err.size(), kFailure.size() + 1);
        EXPECT_EQ(r.err.find("Success"), std::string::npos) << r.err;
        EXPECT_EQ(contents("disc.td0"), image);
    }
    EXPECT_EQ(dir_.entries(), std::vector<std::string>{"disc.td0"});
    EXPECT_TRUE(tmp_.entries().empty());
}

TEST_F(TavlabelTest, LabelsOfAnImageHeldInABlockStore)
{
    // tavconv makes a VORN copy; the label is written to its store and the
    // store goes back to its file at close.
    write_file(dir_.file("disc.img"), labelled_fat());
    tavtest::RunOptions options;
    options.env = {{"TAVRIN", std::nullopt}, {"HOME", home_.path()}, {"TMP", tmp_.path()}};
    options.cwd = dir_.path();
    ProgramResult conv =
        tavtest::run_program(program_path("tavconv"), {"disc.img", "disc.vorn"}, options);
    ASSERT_EQ(conv.exit_code, 0) << conv.err;

    ProgramResult set = tavlabel({"-label", "IN STORE", "disc.vorn"});
    EXPECT_EQ(set.exit_code, 0) << set.err;
    EXPECT_EQ(tavlabel({"disc.vorn"}).out,
              shown("FAT12   ", "TAVRIN  ", "IN STORE   ", "IN STORE   "));
    EXPECT_TRUE(tmp_.entries().empty());
}

// A label write rewrites the whole IMD file from the store: every track
// keeps the mode byte it was read with, not one chosen by its sector count.
// So do conversions through a block store and its text form.
TEST_F(TavlabelTest, ImdTrackModesSurviveARewrite)
{
    put("disc.imd", imd_of(labelled_fat()));
    ProgramResult set = tavlabel({"-label", "REWRITTEN", "disc.imd"});
    ASSERT_EQ(set.exit_code, 0) << set.err;
    EXPECT_EQ(tavlabel({"disc.imd"}).out,
              shown("FAT12   ", "TAVRIN  ", "REWRITTEN  ", "REWRITTEN  "));
    EXPECT_EQ(imd_modes(contents("disc.imd")), std::vector<uint8_t>(80, 4));

    tavtest::RunOptions options = tavtest::own_environment(home_.path(), tmp_.path(), dir_.path());
    auto tavconv = [&](std::vector<std::string> args) {
        return tavtest::run_program(program_path("tavconv"), args, options);
    };
    for (const char *store : {"vorn", "vornt"}) {
        SCOPED_TRACE(store);
        const std::string through = std::string("disc.") + store;
        std::remove(dir_.file(through).c_str());
        std::remove(dir_.file("back.imd").c_str());
        ASSERT_EQ(tavconv({"-otype", store, "disc.imd", through}).exit_code, 0);
        ASSERT_EQ(tavconv({"-itype", store, "-otype", "imd", through, "back.imd"}).exit_code, 0);
        EXPECT_EQ(imd_modes(contents("back.imd")), std::vector<uint8_t>(80, 4));
    }
}

TEST_F(TavlabelTest, UsageAndSyntaxErrors)
{
    put("disc.img", labelled_fat());
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{}, kUsage},
        {{"-label", "X"}, kUsage},                           // no image name left
        {{"-itype", "dsk"}, "Warning: option '-itype dsk \b' ignored.\n" + kUsage},
        {{"--help", "-label", "X", "disc.img"}, kUsage},
        {{"disc.img", "--HELP"}, kUsage},
        {{"disc.img", "-label"}, "Syntax error: '-label' must be followed by a name.\n"},
        {{"-oemid"}, "Syntax error: '-oemid' must be followed by a name.\n"},
        {{"-side", "2", "disc.img"}, "Syntax error: use '-side 0' or '-side 1'\n"},
        {{"disc.img", "-type"}, "Syntax error: use '-type <type>'\n"},
        {{"disc.img", "-comp"}, "Syntax error: use '-comp <type>'\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        ProgramResult r = tavlabel(c.args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(contents("disc.img"), labelled_fat());
}

TEST_F(TavlabelTest, CommandLineCorners)
{
    put("disc.img", labelled_fat());
    const std::string labels = shown("FAT12   ", "TAVRIN  ", "BOOT LABEL ", "VOLUME     ");

    // Options of the other programs are taken with their values and ignored,
    // in the order the program looks for them.
    ProgramResult ignored = tavlabel({"-otype", "imd", "disc.img", "-ICOMP", "sq"});
    EXPECT_EQ(ignored.exit_code, 0);
    EXPECT_EQ(ignored.err, "Warning: option '-ICOMP sq \b' ignored.\n"
                           "Warning: option '-otype imd \b' ignored.\n");
    EXPECT_EQ(ignored.out, labels);

    // Type and compression by name, "auto" as if absent; words after the
    // image name are not used.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-type", "RAW", "-comp", "none", "disc.img"},
          std::vector<std::string>{"-type", "auto", "-comp", "Auto", "disc.img", "other.img"}}) {
        ProgramResult r = tavlabel(args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, labels);
    }

    // No unknown-option check: an unknown option is the image name.
    ProgramResult unknown = tavlabel({"-bogus", "disc.img"});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_EQ(unknown.err, kFailure + "No such file or directory\n");

    // Behind "--" an option is no option: the label stays as it was.
    ProgramResult after_end = tavlabel({"disc.img", "--", "-label", "X"});
    EXPECT_EQ(after_end.exit_code, 0);
    EXPECT_EQ(after_end.out, labels);

    // The information options end the program before anything is opened.
    ProgramResult version = tavlabel({"-label", "X", "--VERSION", "nosuch.img"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, "tavrin version " TAVRIN_VERSION "\n");
    EXPECT_EQ(contents("disc.img"), labelled_fat());
}

// ---- CP/M labels only where a CP/M directory is -----------------------------

// Bytes that are no directory: text, or code, laid over part of an image.
void put_bytes(Image &image, size_t at, size_t length, const std::string &text)
{
    for (size_t i = 0; i < length; ++i) image[at + i] = static_cast<uint8_t>(text[i % text.size()]);
}

// An entry-sized run that a search for a label entry (0x20) finds, with
// the byte that would say "a label" clear.
void put_false_label(Image &image, size_t at)
{
    put_bytes(image, at, 32, " JSR  (A0)     ");
    image[at + 12] = 0x00;
}

// A DiskCopy 4.2 image of a 400K Macintosh disc: the 84-byte header, then
// 68000 code.  Opened as a raw image, its first 512 bytes end in a zero byte,
// the format byte of a 160K CP/M-86 disc.
Image diskcopy_standin()
{
    Image image(84 + 409600, 0);
    const std::string name = "Mac disc";
    image[0] = static_cast<uint8_t>(name.size());
    labelfix::put_text(image, 1, name);
    tav_put_be32(409600, image.data() + 64);
    image[80] = 0x00;  // 400K GCR
    image[81] = 0x02;
    image[82] = 0x01;
    put_bytes(image, 84, 409600, std::string("\x4E\x56\x00\x00\x48\xE7\x1F\x38\x20\x6E", 10));
    image[511] = 0x00;
    put_false_label(image, 8 * 512 + 3 * 32);  // where a 160K CP/M directory would be
    return image;
}

// A CP/M 2.2 boot disc of 160K: a boot loader ending in a zero byte, and
// the system with its sign-on message in the first tracks.
Image cpm22_boot_standin()
{
    Image image(40 * 8 * 512, 0xE5);
    put_bytes(image, 0, 512, std::string("\xC3\x5C\xD3\x31\x80\x00\x0E\x09\xCD\x05", 10));
    image[511] = 0x00;
    put_bytes(image, 512, 2 * 8 * 512 - 512,
              "64K CP/M VERS 2.2 (C) 1979 DIGITAL RESEARCH. BDOS ERR ON ");
    put_false_label(image, 8 * 512 + 2 * 32);
    return image;
}

// A Kaypro II disc (40 tracks of 10 sectors of 512 bytes) with blank
// system tracks: its directory is at track 1, entry 0 a file.
Image kaypro_standin()
{
    Image image(40 * 10 * 512, 0xE5);
    const size_t dir = 10 * 512;
    std::fill_n(image.begin() + static_cast<long>(dir), 32, uint8_t{0});
    labelfix::put_text(image, dir + 1, "PIP     COM");
    return image;
}

// Images that must not take a CP/M label: the file stays as it was and the
// reason is given; none shows a label.
TEST_F(TavlabelTest, CpmLabelIsRefusedWhereNoCpmDirectoryIs)
{
    // Real CP/M parameters (the format record of a PCW disc), but the
    // sectors where they put the directory hold text.
    Image text_dir = labelfix::pcw_image();
    put_bytes(text_dir, labelfix::cpm_entry_offset(0), 4 * 512, "Dear Sir, Thank you for ");
    put_false_label(text_dir, labelfix::cpm_entry_offset(6));
    // Lines of text that begin with a space, and entries of user 0 whose
    // names are NUL bytes.
    Image spaced_text = labelfix::pcw_image();
    put_bytes(spaced_text, labelfix::cpm_entry_offset(0), 4 * 512,
              " This is plain text, not a dir.\n");
    Image zeros = labelfix::pcw_image();
    std::fill_n(zeros.begin() + static_cast<long>(labelfix::cpm_entry_offset(0)), 4 * 512,
                uint8_t{0});
    zeros[labelfix::cpm_entry_offset(5)] = 0xE5;
    const std::string guessed =
        "No CP/M directory found: the disc's layout is only guessed (its first sector is "
        "blank or names no format).";
    const std::string not_there = "No CP/M directory found where the disc's parameters put it.";
    const struct {
        const char *what;
        Image image;
        std::string reason;
    } cases[] = {
        {"text where the directory should be", text_dir, not_there},
        {"lines of text beginning with a space", spaced_text, not_there},
        {"entries of zero bytes", zeros, not_there},
        {"DiskCopy 4.2 Macintosh image", diskcopy_standin(), guessed},
        {"CP/M 2.2 boot disc", cpm22_boot_standin(), guessed},
        {"Kaypro disc with a blank first sector", kaypro_standin(), guessed},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (const char *option : {"-label", "-dirlabel"}) {
            ProgramResult r = tavlabel_on(c.image, {option, "NAME"});
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(r.err, c.reason + "\n" + failure(TAV_ERR_DISC_UNSUITABLE));
            EXPECT_EQ(contents("disc.img"), c.image);
        }
        ProgramResult shown_labels = tavlabel({"disc.img"});
        EXPECT_NE(shown_labels.out.find("Disk label:       \n"), std::string::npos)
            << shown_labels.out;
    }
}

// A SIMH image opened by its type: the driver's CP/M parameters are its
// own, but the directory sectors of this one hold file data.
TEST_F(TavlabelTest, SimhImageWithoutADirectoryIsNotLabelled)
{
    const std::string name = dir_.file("disc.dsk");
    DriverInstance *disc = nullptr;
    ASSERT_EQ(tav_create(&disc, name.c_str(), "simh", "none"), TAV_ERR_NONE);
    DiscGeometry g{};
    ASSERT_EQ(tav_get_geometry(disc, &g), TAV_ERR_NONE);
    const uint32_t first = uint32_t{g.sectors} * 6;  // the directory's first sector
    ASSERT_EQ(tav_close(&disc), TAV_ERR_NONE);
    const Image blank = contents("disc.dsk");
    for (const char *text : {"10 PRINT \"HELLO\": GOTO 10 ", " This is plain text, not a dir.\n"}) {
        SCOPED_TRACE(text);
        write_file(dir_.file("disc.dsk"), blank);
        ASSERT_EQ(tav_open(&disc, name.c_str(), "simh", "none"), TAV_ERR_NONE);
        Image data(g.secsize);
        for (uint32_t s = first; s < first + 64; ++s) {
            put_bytes(data, 0, data.size(), text);
            if (s == first + 1) put_false_label(data, 32);
            ASSERT_EQ(tav_write_logical_sector(disc, &g, data.data(), s), TAV_ERR_NONE);
        }
        ASSERT_EQ(tav_close(&disc), TAV_ERR_NONE);
        const Image before = contents("disc.dsk");

        for (const char *option : {"-label", "-dirlabel"}) {
            ProgramResult r = tavlabel({"-type", "simh", option, "NAME", "disc.dsk"});
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(r.err, "No CP/M directory found where the disc's parameters put it.\n" +
                                 failure(TAV_ERR_DISC_UNSUITABLE));
            EXPECT_EQ(contents("disc.dsk"), before);
        }
        ProgramResult shown_labels = tavlabel({"-type", "simh", "disc.dsk"});
        EXPECT_NE(shown_labels.out.find("Disk label:       \n"), std::string::npos)
            << shown_labels.out;
    }
}

// Which directories take a label: each case changes one entry of a PCW
// directory that holds a file in entry 0.
TEST_F(TavlabelTest, CpmDirectoryEntriesDecideWhetherALabelIsSet)
{
    const struct {
        const char *what;
        size_t index;
        std::vector<std::pair<size_t, uint8_t>> bytes;  // offset in the entry, value
        bool labelled;  // a label in entry 2 as well
        bool directory;
    } cases[] = {
        {"name and type with attribute bits", 1,
         {{0, 0x00}, {1, 'A' | 0x80}, {2, 'B'}, {3, ' '}, {4, ' '}, {5, ' '}, {6, ' '},
          {7, ' '}, {8, ' '}, {9, 'C' | 0x80}, {10, 'O' | 0x80}, {11, 'M'}, {12, 0}, {13, 0},
          {14, 0}, {15, 0x80}},
         false, true},
        {"user 31, last extent 31", 1,
         {{0, 0x1F}, {1, 'X'}, {2, ' '}, {3, ' '}, {4, ' '}, {5, ' '}, {6, ' '}, {7, ' '},
          {8, ' '}, {9, ' '}, {10, ' '}, {11, ' '}, {12, 31}, {13, 0}, {14, 0}, {15, 0}},
         false, true},
        {"date stamps in entry 3", 3, {{0, 0x21}}, false, true},
        {"date stamps in entry 2", 2, {{0, 0x21}}, false, false},
        {"extent 32", 0, {{12, 32}}, false, false},
        {"129 records", 0, {{15, 0x81}}, false, false},
        {"a control character in the name", 0, {{3, 0x09}}, false, false},
        {"a control character with bit 7 in the type", 0, {{10, 0x8A}}, false, false},
        {"an entry of type 0x22", 0, {{0, 0x22}}, false, false},
        {"a second label", 1,
         {{0, 0x20}, {1, 'O'}, {2, 'L'}, {3, 'D'}, {4, ' '}, {5, ' '}, {6, ' '}, {7, ' '},
          {8, ' '}, {9, ' '}, {10, ' '}, {11, ' '}, {12, 0x01}},
         true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Image image = labelfix::pcw_image();
        labelfix::cpm_put_file(image, 0, "PROGRAM COM");
        const uint8_t stamp[4] = {1, 0, 0, 0};
        if (c.labelled) labelfix::cpm_put_label(image, 2, "FIRST      ", stamp, stamp);
        const size_t at = labelfix::cpm_entry_offset(c.index);
        for (const auto &[offset, value] : c.bytes) image[at + offset] = value;
        ProgramResult r = tavlabel_on(image, {"-dirlabel", "NEW.LAB"});
        if (c.directory) {
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_NE(contents("disc.img"), image);
            EXPECT_NE(tavlabel({"disc.img"}).out.find("Disk label:       NEW     .LAB"),
                      std::string::npos);
        } else {
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(r.err, "No CP/M directory found where the disc's parameters put it.\n" +
                                 failure(TAV_ERR_DISC_UNSUITABLE));
            EXPECT_EQ(contents("disc.img"), image);
        }
    }
}

// A real CP/M disc takes the label in its directory, in the first free
// entry after its file.
TEST_F(TavlabelTest, CpmLabelGoesIntoTheRealDirectory)
{
    Image image = labelfix::pcw_image();
    labelfix::cpm_put_file(image, 0, "PROGRAM COM");
    ProgramResult r = tavlabel_on(image, {"-label", "DATA.BAK"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const Image after = contents("disc.img");
    const size_t at = labelfix::cpm_entry_offset(1);
    EXPECT_EQ(after[at], 0x20);
    EXPECT_EQ(std::string(after.begin() + static_cast<long>(at + 1),
                          after.begin() + static_cast<long>(at + 12)),
              "DATA    BAK");
    // Nothing outside that entry changed.
    Image outside = after;
    std::copy_n(image.begin() + static_cast<long>(at), 32, outside.begin() + static_cast<long>(at));
    EXPECT_EQ(outside, image);
}

}  // namespace
