// tavlabel checked against independent tools: FAT images made and labelled
// by mtools (mformat, mlabel, minfo) and dosfstools (mkfs.fat, fatlabel,
// fsck.fat), and HFS volumes made and read by hfsutils (hformat, hmount,
// hvol).  Each test skips when its tools are not installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "drivers/dc42.h"
#include "oracle_tool.h"
#include "programs_files.h"
#include "run_program.h"
#include "tavrin/core/bytes.h"

namespace {

using tavtest::ProgramResult;
using tavtest::program_path;
using tavtest::ScratchDir;

// Strips trailing spaces and newlines from its own copy, so a space-padded label field and a line
// of tool output can be compared: "TAV LABEL  " and "TAV LABEL\n" both become "TAV LABEL". Leading
// blanks and other whitespace stay.
std::string trim_right(std::string text)
{
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
    return text;
}

// The text between the first quote after key and the next quote.
std::string quoted_after(const std::string &text, const std::string &key)
{
    size_t at = text.find(key);
    // Failures come back as text in parentheses, so the caller's comparison fails with a message
    // that says which key was absent.
    if (at == std::string::npos) return "(missing " + key + ")";
    // The search starts on the last character of key, so a key that ends in a quote supplies the
    // opening quote itself. With banner:" found at 0, the search starts at 7 and stops there.
    size_t open = text.find('"', at + key.size() - 1);
    // When open is npos, open + 1 wraps to 0 and close may be a real position; the next line
    // therefore tests both.
    size_t close = text.find('"', open + 1);
    if (open == std::string::npos || close == std::string::npos) return "(unquoted " + key + ")";
    return text.substr(open + 1, close - open - 1);
}

// Runs the tools and tavlabel in the same directory with the same environment, so a bare image
// name means the same file to each of them. The test process itself does not change directory and
// has to use path() for its own reads and writes.
class OracleTest : public testing::Test {
protected:
    tavtest::RunOptions options() const
    {
        tavtest::RunOptions o;
        // HOME is a scratch directory, so the user's own .mtoolsrc and .tavrinrc play no part. The
        // hfsutils also keep their record of the mounted volume under HOME, which lets hmount and
        // hvol work together within one test.
        o.env = {{"HOME", home_.path()},   {"TAVRIN", std::nullopt},
                 {"TMP", home_.path()},    {"MTOOLS_SKIP_CHECK", "1"},
                 {"MTOOLSRC", std::nullopt}};
        o.cwd = dir_.path();
        return o;
    }
    ProgramResult tool(const std::string &name, const std::vector<std::string> &args) const
    {
        // The result is passed on unjudged; callers check the exit code or the text.
        return tavtest::run_tool(name, args, options());
    }
    ProgramResult tavlabel(const std::vector<std::string> &args) const
    {
        return tavtest::run_program(program_path("tavlabel"), args, options());
    }
    // The four values tavlabel shows, by the words before their colon.
    std::map<std::string, std::string> shown(const std::string &image) const
    {
        ProgramResult r = tavlabel({image});
        // This check does not stop the function. After a failure the map may lack entries, and
        // operator[] in the callers then yields empty strings.
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::map<std::string, std::string> values;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            size_t colon = line.find(':');
            // Values start at column 18, so shorter lines hold none. A line of exactly 18
            // characters gives an empty value, which callers can't tell from a missing line.
            if (colon == std::string::npos || line.size() < 18) continue;
            // The key ends at the first colon, so a colon inside a label stays in the value.
            // Padding is kept, because the tests compare it too.
            values[line.substr(0, colon)] = line.substr(18);
        }
        return values;
    }
    std::string path(const std::string &name) const { return dir_.file(name); }

    // Images and configuration live in separate directories, so files a tool leaves in HOME never
    // mix with the discs.
    ScratchDir dir_, home_;
};

// ---- FAT --------------------------------------------------------------------

struct FatTools {
    // Values keep their space padding. An empty dir_label means that mlabel reported no label.
    std::string oem, boot_label, fs_type, dir_label;   // as minfo and mlabel -s give them
};

class FatOracleTest : public OracleTest {
protected:
    FatTools tools_view(const std::string &image) const
    {
        FatTools v;
        // The -i option makes mtools work on the image file, with "::" standing for its drive.
        ProgramResult info = tool("minfo", {"-i", image, "::"});
        EXPECT_EQ(info.exit_code, 0) << info.err;
        v.oem = quoted_after(info.out, "banner:\"");
        v.boot_label = quoted_after(info.out, "disk label=\"");
        v.fs_type = quoted_after(info.out, "disk type=\"");
        ProgramResult label = tool("mlabel", {"-s", "-i", image, "::"});
        EXPECT_EQ(label.exit_code, 0) << label.err;
        const std::string prefix = " Volume label is ";
        // A match at position 0 means the output starts with the prefix. The 11 characters after
        // it are the full width of a FAT label, so the newline or anything else mlabel adds is
        // dropped. Any output other than the two known sentences fails the test.
        if (label.out.rfind(prefix, 0) == 0)
            v.dir_label = label.out.substr(prefix.size(), 11);
        else
            EXPECT_EQ(label.out, " Volume has no label\n");
        return v;
    }
    void expect_same_labels(const std::string &image) const
    {
        FatTools v = tools_view(image);
        // A plain copy, not const, because operator[] on a map may insert.
        auto t = shown(image);
        EXPECT_EQ(t["OEM ID"], v.oem);
        EXPECT_EQ(t["Bootsector label"], v.boot_label);
        EXPECT_EQ(t["Filesystem"], v.fs_type);
        // Without a directory label both sides must be empty.
        EXPECT_EQ(t["Disk label"], v.dir_label);
        // fatlabel names the directory label when there is one.
        if (!v.dir_label.empty()) {
            ProgramResult fl = tool("fatlabel", {image});
            // Padding is trimmed on both sides because fatlabel ends its output with a newline.
            EXPECT_EQ(trim_right(fl.out), trim_right(v.dir_label));
        }
    }
    void expect_fsck_clean(const std::string &image) const
    {
        // With -n fsck.fat only checks and writes nothing, so the image can be used further.
        ProgramResult fsck = tool("fsck.fat", {"-n", image});
        EXPECT_EQ(fsck.exit_code, 0) << fsck.out << fsck.err;
        // Only the version line and the summary line: no complaint.
        EXPECT_EQ(std::count(fsck.out.begin(), fsck.out.end(), '\n'), 2) << fsck.out;
    }
    void make(const std::string &tool_name, const std::vector<std::string> &args) const
    {
        ProgramResult r = tool(tool_name, args);
        // ASSERT returns from this helper only. The calling test runs on, and its later checks
        // then fail on the image as well.
        ASSERT_EQ(r.exit_code, 0) << tool_name << ": " << r.err;
    }
};

TEST_F(FatOracleTest, ImagesMadeByTheToolsShowTheSameLabels)
{
    TAVTEST_REQUIRE_TOOLS("mkfs.fat", "mformat", "minfo", "mlabel", "fatlabel");
    // Covers labelled and unlabelled discs from both tools, each under its own name since all
    // cases share one directory.
    const struct {
        const char *tool;
        std::vector<std::string> args;
    } cases[] = {
        {"mkfs.fat", {"-C", "-n", "ORACLE ONE", "-i", "1234ABCD", "a.img", "1440"}},
        {"mkfs.fat", {"-C", "-n", "SMALL", "b.img", "720"}},
        {"mkfs.fat", {"-C", "c.img", "360"}},                   // no label at all
        {"mformat", {"-C", "-f", "1440", "-v", "MFORMAT1", "-i", "d.img", "::"}},
        {"mformat", {"-C", "-f", "720", "-i", "e.img", "::"}},
    };
    for (const auto &c : cases) {
        // In the first case args has 7 entries, so index 5 picks "a.img".
        const std::string &image = c.args[c.args.size() - 2];   // before the size or "::"
        SCOPED_TRACE(std::string(c.tool) + " " + image);
        make(c.tool, c.args);
        expect_same_labels(image);
    }
}

TEST_F(FatOracleTest, LabelsSetByTheToolsAreShown)
{
    TAVTEST_REQUIRE_TOOLS("mkfs.fat", "minfo", "mlabel", "fatlabel");
    make("mkfs.fat", {"-C", "-n", "FIRST", "disc.img", "1440"});
    make("mlabel", {"-i", "disc.img", "::MLABELLED"});
    expect_same_labels("disc.img");
    // MLABELLED has 9 letters, so two spaces fill the 11-character field.
    EXPECT_EQ(shown("disc.img")["Disk label"], "MLABELLED  ");
    make("fatlabel", {"disc.img", "FATLABELLED"});
    expect_same_labels("disc.img");
    // FATLABELLED has exactly 11 letters and needs no padding. It is looked for in the boot sector
    // here, while expect_same_labels covers the directory label too.
    EXPECT_EQ(shown("disc.img")["Bootsector label"], "FATLABELLED");
}

TEST_F(FatOracleTest, LabelsSetByTavlabelReadBackInTheTools)
{
    TAVTEST_REQUIRE_TOOLS("mkfs.fat", "mformat", "minfo", "mlabel", "fatlabel", "fsck.fat");
    make("mkfs.fat", {"-C", "-n", "OLD LABEL", "a.img", "1440"});
    make("mformat", {"-C", "-f", "720", "-v", "OLDER", "-i", "b.img", "::"});
    make("mkfs.fat", {"-C", "c.img", "720"});   // no directory label yet
    // The images start with labels from mkfs.fat, with a label from mformat and with no label, so
    // tavlabel must both replace a directory label and create one.
    for (const char *image : {"a.img", "b.img", "c.img"}) {
        SCOPED_TRACE(image);
        ProgramResult set = tavlabel({"-label", "TAV LABEL", image});
        ASSERT_EQ(set.exit_code, 0) << set.err;
        FatTools v = tools_view(image);
        // A single -label has to reach the boot sector and the root directory, both padded to 11
        // characters.
        EXPECT_EQ(v.boot_label, "TAV LABEL  ");
        EXPECT_EQ(v.dir_label, "TAV LABEL  ");
        EXPECT_EQ(trim_right(tool("fatlabel", {image}).out), "TAV LABEL");
        expect_fsck_clean(image);

        ProgramResult oem = tavlabel({"-oemid", "TAVOEM", "-fsid", "FAT12", image});
        ASSERT_EQ(oem.exit_code, 0) << oem.err;
        v = tools_view(image);
        // These two fields are 8 characters wide: TAVOEM gains two spaces and FAT12 three.
        EXPECT_EQ(v.oem, "TAVOEM  ");
        EXPECT_EQ(v.fs_type, "FAT12   ");
        expect_same_labels(image);
        expect_fsck_clean(image);
    }
}

// ---- HFS ---------------------------------------------------------------------

class HfsOracleTest : public OracleTest {
protected:
    // An HFS volume made by hformat, with the boot-block signature that the
    // geometry probe looks for before it reads the directory block.
    void make_volume(const std::string &image, size_t kib, const std::string &name) const
    {
        tavtest::write_file(path(image), std::vector<uint8_t>(kib * 1024, 0));
        ProgramResult r = tool("hformat", {"-l", name, image});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        std::vector<uint8_t> bytes = tavtest::read_file(path(image));
        const uint8_t boot[6] = {0x4C, 0x4B, 0x60, 0x00, 0x00, 0x86};
        if (!std::equal(boot, boot + 6, bytes.begin())) {
            std::copy(boot, boot + 6, bytes.begin());
            tavtest::write_file(path(image), bytes);
        }
    }
    // The volume in a DiskCopy 4.2 image of a GCR 800K disc, without tags.
    void wrap_dc42(const std::string &image, const std::string &dc42) const
    {
        const std::vector<uint8_t> data = tavtest::read_file(path(image));
        ASSERT_EQ(data.size(), 819200u);
        std::vector<uint8_t> file(84, 0);
        const std::string description = "Wrapped";
        file[0] = static_cast<uint8_t>(description.size());
        std::copy(description.begin(), description.end(), file.begin() + 1);
        tav_put_be32(static_cast<uint32_t>(data.size()), &file[64]);
        uint32_t sum = 0;
        for (size_t at = 0; at < data.size(); at += 0x8000)
            dc42_checksum(&sum, data.data() + at, 0x8000);
        tav_put_be32(sum, &file[72]);
        file[80] = 1;      // GCR 800K
        file[81] = 0x22;   // two sides
        file[82] = 0x01;
        file.insert(file.end(), data.begin(), data.end());
        tavtest::write_file(path(dc42), file);
    }
    // The volume a DiskCopy 4.2 image of that kind holds.
    void unwrap_dc42(const std::string &dc42, const std::string &image) const
    {
        const std::vector<uint8_t> file = tavtest::read_file(path(dc42));
        ASSERT_EQ(file.size(), 84u + 819200u);
        EXPECT_EQ(file[80], 1);
        tavtest::write_file(path(image), std::vector<uint8_t>(file.begin() + 84, file.end()));
    }
    // The volume name as hmount and then hvol report it.
    std::pair<std::string, std::string> mounted_name(const std::string &image) const
    {
        ProgramResult mount = tool("hmount", {image});
        EXPECT_EQ(mount.exit_code, 0) << mount.err;
        ProgramResult vol = tool("hvol", {});
        tool("humount", {});
        return {quoted_after(mount.out, "Volume name is \""),
                quoted_after(vol.out, "Volume name is \"")};
    }
};

TEST_F(HfsOracleTest, ShowsTheNameHformatGave)
{
    TAVTEST_REQUIRE_TOOLS("hformat");
    const struct {
        size_t kib;
        const char *name;
    } cases[] = {{1440, "Oracle Volume"}, {800, "Eight Hundred"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        make_volume("vol.img", c.kib, c.name);
        auto t = shown("vol.img");
        EXPECT_EQ(t["Filesystem"], "HFS     ");
        EXPECT_EQ(t["OEM ID"], "  Apple ");
        // On HFS the volume name appears as the boot sector label, without padding, and the
        // directory label is empty.
        EXPECT_EQ(t["Bootsector label"], c.name);
        EXPECT_EQ(t["Disk label"], "");
    }
}

TEST_F(HfsOracleTest, RenamedVolumeIsWhatHmountAndHvolShow)
{
    TAVTEST_REQUIRE_TOOLS("hformat", "hmount", "hvol", "humount");
    // Both options rename the volume. HFS names hold at most 27 characters, so the 32-character
    // name is cut after "chara".
    const struct {
        const char *option, *name, *expected;
    } cases[] = {
        {"-label", "Renamed By Tavrin", "Renamed By Tavrin"},
        {"-bootlabel", "A name longer than 27 characters", "A name longer than 27 chara"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The volume is made anew for each case, so a name left by the previous one can't make
        // this one pass.
        make_volume("vol.img", 1440, "Before");
        ProgramResult set = tavlabel({c.option, c.name, "vol.img"});
        ASSERT_EQ(set.exit_code, 0) << set.err;
        auto [mount, vol] = mounted_name("vol.img");
        EXPECT_EQ(mount, c.expected);
        EXPECT_EQ(vol, c.expected);
        EXPECT_EQ(shown("vol.img")["Bootsector label"], c.expected);
    }
}

// DiskCopy 4.2 is where 800K Macintosh discs live: their tracks are GCR,
// so the volume is found with the disc's own geometry, and its name is
// shown and set as on a raw image.
TEST_F(HfsOracleTest, NameOfAGcrDiskCopyImageIsShownAndSet)
{
    TAVTEST_REQUIRE_TOOLS("hformat", "hmount", "hvol", "humount");
    make_volume("vol.img", 800, "Eight Hundred");
    wrap_dc42("vol.img", "vol.dc42");
    ProgramResult r = tavlabel({"-type", "dc42", "vol.dc42"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("HFS"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Eight Hundred"), std::string::npos) << r.out;

    ProgramResult set = tavlabel({"-type", "dc42", "-label", "Set On GCR", "vol.dc42"});
    ASSERT_EQ(set.exit_code, 0) << set.out << set.err;
    unwrap_dc42("vol.dc42", "back.img");
    auto [mount, vol] = mounted_name("back.img");
    EXPECT_EQ(mount, "Set On GCR");
    EXPECT_EQ(vol, "Set On GCR");
}

}  // namespace
