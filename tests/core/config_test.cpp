#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "config_env.h"
#include "core/config_internal.h"
#include "same_geometry.h"
#include "tavrin/errors.h"
#include "tavrin/geometry.h"

using namespace tavrin;

namespace {

// The base that expected geometries are built on, since a section changes only what its lines set.
// The check is non-fatal because ASSERT macros can't be used in a function that returns a value.
DiscGeometry format0()
{
    DiscGeometry g;
    EXPECT_EQ(tav_get_format(0, &g, nullptr, nullptr), 0);
    return g;
}

// Feeds the text to the parser through a memory stream, with no file on disk. The cast is needed
// because fmemopen takes a non-const pointer; mode "r" does not write to it. A failed ASSERT
// leaves this helper only, not the calling test.
void read_text(const std::string &text)
{
    std::FILE *fp = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(tavrin::cfg_read_file(fp), 0);
    std::fclose(fp);
}

TEST(Config, SectionFromTavrinFile)
{
    ConfigEnv env;
    env.write_tavrin("[mydisc]\n"
                     "description=My disc\n"
                     "sides = outout; out and out\n"
                     "cylinders=80\n"
                     "heads=2\n"
                     "sectors=10\n"
                     "secsize=512\n"
                     "secbase=0\n");
    DiscGeometry g;
    const char *name, *desc;
    ASSERT_EQ(tav_get_format(32, &g, &name, &desc), 0);
    EXPECT_STREQ(name, "mydisc");
    EXPECT_STREQ(desc, "My disc");
    // Only the fields that should differ from format 0 are set. secsize is in the file but not
    // here, so the comparison also relies on format 0 having 512-byte sectors.
    DiscGeometry want = format0();
    want.sidedness = SIDES_OUTOUT;
    want.cylinders = 80;
    want.heads = 2;
    want.sectors = 10;
    want.secbase = 0;
    EXPECT_TRUE(tavtest::same_geometry(g, want));
    EXPECT_EQ(tav_get_format(33, &g, nullptr, nullptr), TAV_ERR_BAD_FORMAT);
}

/* One setting line applied to a fresh section: what it changes in format
 * 0's geometry (nothing, for the lines that must be ignored). */
struct SettingCase {
    const char *line;
    std::function<void(DiscGeometry &)> change;
};

TEST(Config, SettingLines)
{
    // Keys and keywords match in either case. Cylinders accepts 1 to 65535 and ignores values
    // outside that range, yet secbase accepts 0. Digits before other text still count, so "2x" is
    // 2. rwgap keeps the low byte: 300 becomes 44. The number after gcr_mac_ keeps its low four
    // bits on top of 0x10, so 40, which is 0x28, gives 0x18. A row proves something only if its
    // value differs from format 0's.
    const SettingCase cases[] = {
        {"sides = outout ;", [](DiscGeometry &) {}},   /* the value keeps its blank */
        {"sides=OutBack", [](DiscGeometry &g) { g.sidedness = SIDES_OUTBACK; }},
        {"sidedness=extsurface", [](DiscGeometry &g) { g.sidedness = SIDES_EXTSURFACE; }},
        {"sides=sideways", [](DiscGeometry &) {}},
        {"Cylinders=77", [](DiscGeometry &g) { g.cylinders = 77; }},
        {"CYLINDERS   = 81 # a comment", [](DiscGeometry &g) { g.cylinders = 81; }},
        {"cylinders=0", [](DiscGeometry &) {}},
        {"cylinders=65535", [](DiscGeometry &g) { g.cylinders = 65535; }},
        {"cylinders=65536", [](DiscGeometry &) {}},
        {"cylinders=99999999999999999999999", [](DiscGeometry &) {}},
        {"heads=2x", [](DiscGeometry &g) { g.heads = 2; }},
        {"sectors=-5", [](DiscGeometry &) {}},
        {"secsize=1024\r", [](DiscGeometry &g) { g.secsize = 1024; }},
        {"secbase=0", [](DiscGeometry &g) { g.secbase = 0; }},
        {"secbase=65", [](DiscGeometry &g) { g.secbase = 65; }},
        {"datarate=HD", [](DiscGeometry &g) { g.datarate = RATE_HD; }},
        {"datarate=ed", [](DiscGeometry &g) { g.datarate = RATE_ED; }},
        {"datarate=quad", [](DiscGeometry &) {}},
        {"rwgap=27", [](DiscGeometry &g) { g.rwgap = 27; }},
        {"rwgap=300", [](DiscGeometry &g) { g.rwgap = 300 & 0xFF; }},
        {"fmtgap=0", [](DiscGeometry &) {}},
        {"fm=Y", [](DiscGeometry &g) { g.recmode = RECMODE_FM; }},
        {"recmode=gcr_mac_3", [](DiscGeometry &g) { g.recmode = 0x13; }},
        {"recmode=gcr_mac_40", [](DiscGeometry &g) { g.recmode = 0x18; }},
        {"recmode=GCR_LISA", [](DiscGeometry &g) { g.recmode = RECMODE_GCR_LISA; }},
        {"recmode=gcr_prodos", [](DiscGeometry &g) { g.recmode = RECMODE_GCR_PRODOS; }},
        {"recmode=fm", [](DiscGeometry &g) { g.recmode = RECMODE_FM; }},
        {"recmode=apple", [](DiscGeometry &) {}},
        {"complement=y", [](DiscGeometry &g) { g.recmode = RECMODE_COMPLEMENT; }},
        {"multitrack=n", [](DiscGeometry &g) { g.nomulti = 1; }},
        {"skipdeleted=N", [](DiscGeometry &g) { g.noskip = 1; }},
        {"heads 2", [](DiscGeometry &) {}},
        {"colour=red", [](DiscGeometry &) {}},
        {"; cylinders=12", [](DiscGeometry &) {}},
    };
    for (const SettingCase &c : cases) {
        // Made anew for each row, because the section is looked up as 32 every time.
        ConfigEnv env;
        read_text(std::string("[t]\n") + c.line + "\n");
        DiscGeometry got, want = format0();
        c.change(want);
        ASSERT_EQ(tav_get_format(32, &got, nullptr, nullptr), 0) << c.line;
        EXPECT_TRUE(tavtest::same_geometry(got, want)) << c.line;
    }
}

TEST(Config, RecordingModeKeysKeepTheOtherBits)
{
    ConfigEnv env;
    // In [t], complement=y has to outlast three changes of mode: recmode=gcr_mac, fm=y, then fm=n,
    // which goes back to MFM. In [u] the complement bit is set and cleared again, and FM has to
    // stay.
    read_text("[t]\ncomplement=y\nrecmode=gcr_mac\nfm=y\nfm=n\n"
              "[u]\nrecmode=fm\ncomplement=y\ncomplement=n\n");
    DiscGeometry g;
    // [t] was read first, so it comes after [u].
    ASSERT_EQ(tav_get_format(33, &g, nullptr, nullptr), 0);
    EXPECT_EQ(g.recmode, RECMODE_COMPLEMENT | RECMODE_MFM);
    ASSERT_EQ(tav_get_format(32, &g, nullptr, nullptr), 0);
    EXPECT_EQ(g.recmode, RECMODE_FM);
}

TEST(Config, SectionsAndOrder)
{
    ConfigEnv env;
    env.write_tavrin("cylinders=5\n"          /* outside any section */
                     "[first]\ndescription=  two blanks kept at the end  \n"
                     "[-hidden]\ncylinders=3\n"
                     "[second\nheads=2\n");
    // The home file is read after the other one, so its section gets the lowest id.
    env.write_home("[homedisc] ; comment\nsectors=18\n");
    const char *name, *desc;
    DiscGeometry g;
    ASSERT_EQ(tav_get_format(32, &g, &name, nullptr), 0);
    EXPECT_STREQ(name, "homedisc");
    EXPECT_EQ(g.sectors, 18);
    ASSERT_EQ(tav_get_format(33, &g, &name, &desc), 0);
    // A heading without its closing bracket still opens a section.
    EXPECT_STREQ(name, "second");
    // A section with no description gives an empty string, not a null pointer.
    EXPECT_STREQ(desc, "");
    EXPECT_EQ(g.heads, 2);
    ASSERT_EQ(tav_get_format(34, &g, &name, &desc), 0);
    EXPECT_STREQ(name, "first");
    // Blanks before the value are dropped, those after it are kept.
    EXPECT_STREQ(desc, "two blanks kept at the end  ");
    // Still format 0's value: neither the 5 set before any heading nor the 3 set under [-hidden]
    // may end up here.
    EXPECT_EQ(g.cylinders, 40);
    // [-hidden] gets no id, so three of the four headings can be found.
    EXPECT_EQ(tav_get_format(35, &g, &name, nullptr), TAV_ERR_BAD_FORMAT);
}

TEST(Config, EachFileReadOnce)
{
    ConfigEnv env;
    env.write_tavrin("[a]\n");
    EXPECT_EQ(cfg_load(), 0);
    // The home file did not exist at the first load and [b] was not yet written. The second load
    // must pick up neither, or id 33 would exist.
    env.write_tavrin("[a]\n[b]\n");
    env.write_home("[c]\n");
    EXPECT_EQ(cfg_load(), 0);
    const char *name;
    ASSERT_EQ(tav_get_format(32, nullptr, &name, nullptr), 0);
    EXPECT_STREQ(name, "a");
    EXPECT_EQ(tav_get_format(33, nullptr, &name, nullptr), TAV_ERR_BAD_FORMAT);
}

TEST(Config, MissingVariablesAndFiles)
{
    ConfigEnv env;
    unsetenv("TAVRIN");
    setenv("HOME", (env.root() + "/nowhere").c_str(), 1);
    // An unset variable or a missing file is no error; it just adds no formats.
    EXPECT_EQ(cfg_load(), 0);
    EXPECT_EQ(tav_get_format(32, nullptr, nullptr, nullptr), TAV_ERR_BAD_FORMAT);
}

TEST(Config, LongDirectoryNames)
{
    ConfigEnv env;
    std::string dir = env.root();
    // Adds six parts of 61 characters, 366 in all, so the path outgrows a 256-byte buffer while
    // each name stays within the usual limit of 255.
    for (int i = 0; i < 6; ++i) dir += "/" + std::string(60, 'd' + i);
    std::filesystem::create_directories(dir);
    ConfigEnv::write(dir + "/tavrinrc", "[deep]\n");
    setenv("TAVRIN", dir.c_str(), 1);
    const char *name = nullptr;
    ASSERT_EQ(tav_get_format(32, nullptr, &name, nullptr), 0);
    EXPECT_STREQ(name, "deep");
}

TEST(Config, LongLinesAreReadInPieces)
{
    ConfigEnv env;
    /* 12 + 147 = 159 characters make the first piece; the rest of the line
     * is read as a line of its own. */
    std::string desc(147, 'x');
    // The second heading is cut as well: "[" and 158 letters fill its first piece. The other 142
    // letters and the bracket form a line that is neither a heading nor a setting, so it changes
    // nothing.
    read_text("[t]\ndescription=" + desc + "cylinders=77\n" + "[" + std::string(300, 'n') +
              "]\n");
    const char *got;
    DiscGeometry g;
    ASSERT_EQ(tav_get_format(33, &g, nullptr, &got), 0);
    EXPECT_EQ(std::string(got), desc);
    EXPECT_EQ(g.cylinders, 77);
    const char *name;
    ASSERT_EQ(tav_get_format(32, nullptr, &name, nullptr), 0);
    EXPECT_EQ(std::string(name), std::string(158, 'n'));
}

// Returns the settings as a string, without a section heading; the caller adds one if the text is
// to be read back.
std::string write_cfg(const DiscGeometry &g, const char *desc)
{
    char *buf = nullptr;
    size_t len = 0;
    std::FILE *fp = open_memstream(&buf, &len);
    EXPECT_EQ(tav_write_format_cfg(fp, &g, desc), 0);
    // Must come before buf and len are used, as open_memstream only settles them on a flush or
    // close. The buffer is then ours to free.
    std::fclose(fp);
    std::string text(buf, len);
    std::free(buf);
    return text;
}

TEST(Config, WrittenSettingsReadBack)
{
    ConfigEnv env;
    DiscGeometry g8;
    ASSERT_EQ(tav_get_format(8, &g8, nullptr, nullptr), 0);
    EXPECT_EQ(write_cfg(g8, "IBM 720k (HDXPAND)"),
              "description=IBM 720k (HDXPAND)\nsides=outback\ncylinders=80\nheads=2\n"
              "sectors=9\nsecbase=1\nsecsize=512\ndatarate=SD\nrwgap=42\nfmtgap=82\n"
              "recmode=MFM\ncomplement=N\nmultitrack=Y\nskipdeleted=Y\n");

    std::vector<DiscGeometry> all;
    std::string text;
    for (int i = 0; i < 32; ++i) {
        DiscGeometry g;
        ASSERT_EQ(tav_get_format(i, &g, nullptr, nullptr), 0);
        all.push_back(g);
    }
    // A 33rd geometry with less common values: a numbered GCR mode together with the complement
    // bit, both flags set, and a sector size too large for a signed 16-bit number.
    DiscGeometry odd = all[0];
    odd.sidedness = SIDES_EXTSURFACE;
    odd.datarate = RATE_ED;
    odd.recmode = RECMODE_COMPLEMENT | 0x15;
    odd.nomulti = 1;
    odd.noskip = 1;
    odd.secsize = 32768;
    all.push_back(odd);
    for (size_t i = 0; i < all.size(); ++i)
        text += "[f" + std::to_string(i) + "]\n" + write_cfg(all[i], nullptr);
    EXPECT_NE(text.find("recmode=GCR_MAC_5\n"), std::string::npos);
    read_text(text);
    for (size_t i = 0; i < all.size(); ++i) {
        DiscGeometry g;
        const char *name;
        // Undoes the reversed order: with 33 sections, f0 has id 64 and f32 has id 32.
        int id = static_cast<int>(32 + all.size() - 1 - i);
        ASSERT_EQ(tav_get_format(id, &g, &name, nullptr), 0);
        EXPECT_EQ(name, "f" + std::to_string(i));
        EXPECT_TRUE(tavtest::same_geometry(g, all[i])) << i;
    }
    EXPECT_EQ(tav_write_format_cfg(nullptr, &g8, nullptr), TAV_ERR_BAD_POINTER);

    /* A description cannot smuggle in settings of its own. */
    std::string one = write_cfg(g8, "Two\ncylinders=3");
    // "description=" is 12 characters, "Two" 3 and the newline 1, so the text must stop at the
    // line break.
    EXPECT_EQ(one.substr(0, 16), "description=Two\n");
    // This works as a check because format 8 has 80 cylinders, so its own line can't contain
    // "cylinders=3".
    EXPECT_EQ(one.find("cylinders=3"), std::string::npos);
}

} // namespace
