// The text-form writer and the vornt driver: the exact text written, stores
// that survive a trip through text, and discs opened, created and closed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "disc_copy.h"
#include "tavrin/tavrin.h"
#include "tavrin/vorn.h"
#include "textform_testutil.h"
#include "vorn_testutil.h"

using namespace tavrin;

using namespace textformtest;
using vorntest::plain_track;
using vorntest::put_track;
using vorntest::SectorSpec;
using tavtest::copy_disc;

namespace {

// Checks the text form of a store from two sides. The first fixture fills a block store directly,
// compares the writer's output with literal text, then sends that text through the parser into a
// second store and compares snapshots of both. The second works through the public open, create,
// write and close calls, where the text is written at close and parsed at open, and looks at the
// files left on disk. Its last tests chain conversions, vorn to text to vorn and IMD to text to
// IMD, with an exported snapshot as the reference.
DiscGeometry sample_geometry()
{
    // SecBase = 1 and SecSize = 512 in the expected text are not set here, so they come from the
    // defaults of disc_geometry(). The gaps appear there in decimal, 0x2A as 42 and 0x52 as 82,
    // and the one recmode value splits into RecMode = GCR_PRODOS and Complement = Y.
    return tavtest::disc_geometry({.sidedness = SIDES_OUTBACK, .cylinders = 40, .heads = 2,
                                   .sectors = 9, .datarate = RATE_DD, .rwgap = 0x2A,
                                   .fmtgap = 0x52,
                                   .recmode = RECMODE_GCR_PRODOS | RECMODE_COMPLEMENT,
                                   .nomulti = 1});
}

CpmParams sample_dpb()
{
    // Zeroed first, since al1 is not assigned below and must come out as AL1 = 0x00. The masks
    // agree with their shifts: blm is (1 << 4) - 1 = 15 and phm is (1 << 2) - 1 = 3.
    CpmParams p{};
    p.spt = 36;
    p.bsh = 4;
    p.blm = 15;
    p.exm = 1;
    p.dsm = 174;
    p.drm = 63;
    p.al0 = 0xC0;
    p.cks = 16;
    p.off = 1;
    p.psh = 2;
    p.phm = 3;
    return p;
}

int put(BlockStore *store, const char key[4], const Bytes &data)
{
    // The length is narrowed to 16 bits, so data may hold at most 65535 bytes; 65536 would turn
    // into a length of 0.
    return vstore_put_keyed_block(store, key, data.data(), uint16_t(data.size()));
}

Bytes patterned(size_t n, uint8_t seed)
{
    Bytes b(n);
    // Without the i >> 8 term the pattern would repeat after 256 bytes, as 7 * 256 is 0 modulo
    // 256, and a block shifted by 256 bytes would look right. With seed 3, b[0] is 3, b[1] is 10
    // and b[256] is 4.
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7 + (i >> 8));
    return b;
}

class TextFormTest : public ::testing::Test {
protected:
    vorntest::ScratchDir scratch_;
    TempStore store_;

    void SetUp() override { ASSERT_EQ(store_.error(), 0); }

    // Writes store_ as text, reads it into a fresh store and compares.
    void expect_round_trip()
    {
        int err;
        const std::string text = write_text(store_.get(), &err);
        ASSERT_EQ(err, 0);
        TempStore back;
        ASSERT_EQ(back.error(), 0);
        std::string message;
        ASSERT_EQ(parse_text(text, back.get(), &message), 0) << message;
        const StoreSnap want = snapshot(store_.get(), &err);
        ASSERT_EQ(err, 0);
        const StoreSnap got = snapshot(back.get(), &err);
        ASSERT_EQ(err, 0);
        EXPECT_EQ(got, want);
        // And the text of what was read is the same text again.
        EXPECT_EQ(write_text(back.get(), &err), text);
    }
};

// The sections are expected in the order of the put calls below, so moving one of them means
// moving its text as well.
TEST_F(TextFormTest, WritesTheTextForm)
{
    // The length 16 is given because the text holds a zero byte: 13 characters, then 00, 01 and
    // 7f. Without it the string would end after the '!'. In the expected text those three bytes
    // show as dots.
    SectorSpec one{0, 0, 1, 16, bytes_of(std::string("Hello, world!\0\x01\x7f", 16))};
    one.status1 = 0x24;
    one.status2 = 0x40;
    // With no data the sector is described by its filler alone: Copies = 0, DataLen = 256 and no
    // Data line. ID.PSH is 1 here since 128 << 1 is 256.
    SectorSpec two{0, 0, 2, 256, {}};
    two.filler = 0x00;
    ASSERT_EQ(put_track(store_.get(), 0, 0, {one, two}), 0);
    ASSERT_EQ(put(store_.get(), VSTORE_KEY_COMMENT, bytes_of("say \"hi\" \\o/")), 0);
    // Unprintable bytes make the data go out in hex, while the key stays quoted. The next block is
    // the reverse: the space in its key puts the key in hex, and its data is quoted.
    ASSERT_EQ(put(store_.get(), "utd0", Bytes{1, 2, 3}), 0);
    ASSERT_EQ(put(store_.get(), "ab c", bytes_of("xyz")), 0);
    const DiscGeometry g = sample_geometry();
    ASSERT_EQ(vstore_put_geometry(store_.get(), &g), 0);
    const CpmParams p = sample_dpb();
    ASSERT_EQ(vstore_put_dpb(store_.get(), &p), 0);

    const std::string row_end = "\n        ";
    // A hex row is 49 columns wide before its comment: 16 bytes of three columns and one extra
    // blank after the eighth. Sixteen bytes fill a row exactly, and the writer then still puts out
    // an empty one, hence the 49 blanks. The three bytes of utd0 take 9 columns and leave 40.
    const std::string expected =
        "[VORN]\n\n"
        "; 1 cylinders, 1 heads. Max 2 sectors / track\n"
        "; sectors numbered 0x01 - 0x02\n"
        "[Track]\nCylinder = 0\nHead = 0\nDataRate = SD\nRecMode = MFM\n"
        "GAP3 = 0x52\nFiller = 0xe5\n; 2 sectors in this track\n\n"
        "[Sector]\nID.Cylinder = 0\nID.Head = 0\nID.Sector = 1\nID.PSH = 0\n"
        "Status1 = 0x24  ; CRC_Error  No_Data  \n"
        "Status2 = 0x40  ; Deleted_Data  \n"
        "Copies = 1\nFiller = 0xe5\nDataLen = 16\n"
        "Data = {48 65 6c 6c 6f 2c 20 77  6f 72 6c 64 21 00 01 7f   ; Hello, world!..." +
        row_end + std::string(49, ' ') + "  ; " + row_end + "}\n\n" +
        "[Sector]\nID.Cylinder = 0\nID.Head = 0\nID.Sector = 2\nID.PSH = 1\n"
        "Status1 = 0x00 \nStatus2 = 0x00 \n"
        "Copies = 0\nFiller = 0x00\nDataLen = 256\n\n"
        "[Comment]\nData = \"say \\\"hi\\\" \\\\o/\"\n\n"
        "[Block]\nType = \"utd0\"\n"
        "Data = {01 02 03 " + std::string(40, ' ') + "  ; ..." + row_end + "}\n\n" +
        "[Block]\nType = { 61 62 20 63 }  ; ab c\nData = \"xyz\"\n\n"
        "[Geometry]\nSides = OutBack\nCylinders = 40\nHeads = 2\nSectors = 9\nSecBase = 1\n"
        "SecSize = 512\nDataRate = DD\nRWGap = 42\nFmtGap = 82\nRecMode = GCR_PRODOS\n"
        "Complement = Y\nMultiTrack = N\nSkipDeleted = Y\n\n"
        "[DPB]  ; Parameters for CP/M filesystem\n"
        "SPT =    36   ; 128-byte records per track\n"
        "BSH =  0x04   ; Block shift\n"
        "BLM =  0x0f   ; Block mask\n"
        "EXM =  0x01   ; Extent mask\n"
        "DSM =   174   ; Block count - 1\n"
        "DRM =    63   ; Directory entries - 1\n"
        "AL0 =  0xc0   ; Directory allocation bitmap\n"
        "AL1 =  0x00   ; Directory allocation bitmap\n"
        "CKS =    16   ; Checksum vector size\n"
        "OFF =     1   ; Reserved tracks\n"
        "PSH =  0x02   ; Physical sector shift\n"
        "PHM =  0x03   ; Physical sector mask\n\n";
    int err;
    EXPECT_EQ(write_text(store_.get(), &err), expected);
    EXPECT_EQ(err, 0);
    expect_round_trip();
}

TEST_F(TextFormTest, EveryStoredFieldSurvivesTheText)
{
    BlockStore *s = store_.get();
    // Side 0: plain 512-byte sectors; side 1: GCR with status bits, two
    // copies with trailing bytes, a filler-only sector and one that claims
    // a copy but has no data block.
    ASSERT_EQ(put_track(s, 0, 0, plain_track(0, 0, 9, 512)), 0);
    std::vector<SectorSpec> odd = plain_track(0, 1, 4, 256);
    // The text carries a status byte as a hex number with bit names in a comment behind it;
    // setting many bits at once shows that the whole byte comes back.
    odd[0].status1 = 0xB7;
    odd[0].status2 = 0x73;
    odd[1].copies = 2;
    odd[1].trailing = 12;
    // The two copies lie one after the other, with room for the trailing bytes of both: 2 * (256 +
    // 12) = 536 bytes.
    odd[1].data = patterned(2 * (256 + 12), 3);
    odd[2].data.clear();
    odd[2].filler = 0x6D;
    odd[3].force_offset = true;
    odd[3].offset = 0;
    ASSERT_EQ(put_track(s, 0, 1, odd, TRACK_RATE_HD, RECMODE_GCR_MAC), 0);
    // Lengths and positions of 32768 and more, and a block above 32 KiB.
    SectorSpec big{1, 0, 1, 40000, patterned(40000, 9)};
    ASSERT_EQ(put_track(s, 1, 0, {big}, TRACK_RATE_ED, 0x15), 0);
    {
        // The header is read back, changed and stored again to set these two values. 0x9000
        // (36864) and 40000 have the top bit of 16 set; read as signed they would turn negative,
        // 40000 into -25536.
        TrackHeader *t = nullptr;
        ASSERT_EQ(vstore_get_track_header(s, &t, 1, 0), 0);
        t->total_length = 0x9000;
        t->sectors[0].offset_info = 40000;
        ASSERT_EQ(vstore_put_track_header(s, t, 1, 0), 0);
        std::free(t);
    }
    ASSERT_EQ(put_track(s, 2, 0, {}, TRACK_RATE_UNKNOWN, TRACK_MODE_UNKNOWN), 0);
    ASSERT_EQ(put_track(s, 2, 1, plain_track(2, 1, 2, 128), TRACK_RATE_SD, TRACK_MODE_FM), 0);

    ASSERT_EQ(put(s, VSTORE_KEY_COMMENT, bytes_of("quote \" and backslash \\ in \"text\"")), 0);
    ASSERT_EQ(put(s, VSTORE_KEY_CREATOR, bytes_of("two\nlines\\ \"")), 0);
    ASSERT_EQ(put(s, "uqrs", patterned(65535, 1)), 0);
    ASSERT_EQ(put(s, "MBIN", bytes_of("printable")), 0);
    // The key holds the unprintable bytes 01 and ff, and the data is one zero byte, which must not
    // be taken for an empty block.
    ASSERT_EQ(put(s, "x\x01y\xff", Bytes{0}), 0);
    const DiscGeometry g = sample_geometry();
    ASSERT_EQ(vstore_put_geometry(s, &g), 0);
    const CpmParams p = sample_dpb();
    ASSERT_EQ(vstore_put_dpb(s, &p), 0);
    expect_round_trip();
}

TEST_F(TextFormTest, GeometryAndParametersOfAnotherLengthSurviveAsBlocks)
{
    // put() stores raw bytes under the two keys, so the blocks get 20 and 3 bytes whatever a
    // geometry or parameter record takes. The snapshots would differ if the writer padded or cut
    // them to fit its own sections.
    ASSERT_EQ(put(store_.get(), VSTORE_KEY_GEOMETRY, patterned(20, 5)), 0);
    ASSERT_EQ(put(store_.get(), VSTORE_KEY_DPB, patterned(3, 5)), 0);
    expect_round_trip();
}

TEST_F(TextFormTest, SectionsFollowTheDirectoryAndSkipEmptySlots)
{
    ASSERT_EQ(put(store_.get(), "aaaa", bytes_of("1")), 0);
    ASSERT_EQ(put(store_.get(), "bbbb", bytes_of("2")), 0);
    ASSERT_EQ(vstore_put_keyed_block(store_.get(), "aaaa", nullptr, 0), 0);   // slot emptied
    int err;
    const std::string text = write_text(store_.get(), &err);
    ASSERT_EQ(err, 0);
    EXPECT_EQ(text.find("aaaa"), std::string::npos);
    EXPECT_NE(text.find("[Block]\nType = \"bbbb\"\nData = \"2\"\n"), std::string::npos);
}

// Blocks as large as a store holds, in both data forms, make far more text
// than the writer buffers at once; the text still reads back the same, and
// a stream that cannot be written is reported.
TEST_F(TextFormTest, LargeBlocksSurviveAndAFailedStreamIsReported)
{
    // These bytes include unprintable ones, so the block goes out in hex: at three columns a byte,
    // more than 196000 characters.
    ASSERT_EQ(put(store_.get(), VSTORE_KEY_COMMENT, patterned(65535, 3)), 0);
    std::string quoted;
    // Pieces of five and six characters, each with a quote or a backslash to escape, are joined
    // until the length is reached; resize() then cuts the end to make exactly 65535.
    for (size_t i = 0; quoted.size() < 65535; ++i) quoted += (i % 5 ? "say \"" : "\\back ");
    quoted.resize(65535);
    ASSERT_EQ(put(store_.get(), VSTORE_KEY_CREATOR, bytes_of(quoted)), 0);
    for (uint16_t c = 0; c < 20; ++c)
        ASSERT_EQ(put_track(store_.get(), c, 0, {SectorSpec{uint8_t(c), 0, 1, 1024, patterned(1024, uint8_t(c))}}), 0);
    expect_round_trip();

    const std::string name = scratch_.file("read-only.txt");
    // Mode "r" does not create a file, so an empty one has to exist first. Writing to a stream
    // opened this way fails, which is the failure wanted here.
    vorntest::write_file(name, {});
    FILE *fp = std::fopen(name.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(vornt_write(store_.get(), fp), TAV_ERR_SYSTEM);
    std::fclose(fp);
}

// Discs opened and closed through the public operations.
class TextDriverTest : public ::testing::Test {
protected:
    vorntest::ScratchDir scratch_;
    // Built from scratch_, which therefore has to be declared first.
    std::string path_ = scratch_.file("disc.txt");

    // Takes a snapshot of an open disc by way of the driver's export into a separate store, which
    // is closed again afterwards. The checks are EXPECT because ASSERT needs a void function; when
    // there is no export the snapshot returned is empty.
    StoreSnap exported(DriverInstance *disc)
    {
        StoreSnap snap;
        const DriverClass *cls = TAV_SLOT(disc, export_to_store);
        EXPECT_NE(cls, nullptr);
        if (!cls) return snap;
        BlockStore *out = nullptr;
        EXPECT_EQ(cls->export_to_store(disc, &out, nullptr), 0);
        if (!out) return snap;
        int err;
        snap = snapshot(out, &err);
        EXPECT_EQ(err, 0);
        vstore_close(&out);
        return snap;
    }
};

TEST_F(TextDriverTest, CreatedUnchangedDiscOpensAgainAsAnEmptyDisc)
{
    DriverInstance *disc = nullptr;
    // The name vorntxt selects the same driver that reports itself as vornt below.
    ASSERT_EQ(tav_create(&disc, path_.c_str(), "vorntxt", nullptr), 0);
    ASSERT_EQ(tav_close(&disc), 0);
    EXPECT_EQ(vorntest::read_file(path_), bytes_of("[VORN]\n"));

    ASSERT_EQ(tav_open(&disc, path_.c_str(), nullptr, nullptr), 0);   // found by detection
    EXPECT_STREQ(tav_driver_name(disc), "vornt");
    EXPECT_STREQ(tav_driver_desc(disc), "VORN (text form)");
    const StoreSnap snap = exported(disc);
    EXPECT_TRUE(snap.tracks.empty());
    EXPECT_TRUE(snap.blocks.empty());
    EXPECT_EQ(tav_close(&disc), 0);
    EXPECT_EQ(vorntest::read_file(path_), bytes_of("[VORN]\n"));
    EXPECT_TRUE(scratch::file_names(scratch_.tmp()).empty());
}

// The report callbacks are plain functions without a user argument, so they collect into a
// variable at file level. A test has to clear it before it counts on its content.
std::vector<std::string> reports;
void on_report(const char *message) { reports.emplace_back(message); }
void on_report_end() { reports.emplace_back("end"); }
// Whether the driver's message and its end were reported, one after the other.
bool reported(const std::string &message)
{
    // The two entries must be adjacent: a message followed by another message before its end does
    // not match.
    const std::vector<std::string> pair = {message, "end"};
    return std::search(reports.begin(), reports.end(), pair.begin(), pair.end()) != reports.end();
}

TEST_F(TextDriverTest, WrittenSectorsAndCommentAreInTheTextAfterClose)
{
    reports.clear();
    tav_set_report_funcs(on_report, on_report_end);
    const DiscGeometry g = vorntest::make_geometry(2, 2, 9, 512);
    DriverInstance *disc = nullptr;
    ASSERT_EQ(tav_create(&disc, path_.c_str(), "vornt", nullptr), 0);
    for (uint16_t c = 0; c < 2; ++c)
        for (uint16_t h = 0; h < 2; ++h) {
            ASSERT_EQ(vorntest::format_track(disc, g, c, h, 0xE5), 0);
            for (uint16_t s = 1; s <= 9; ++s)
                ASSERT_EQ(tav_write_sector(disc, &g, vorntest::pattern(c, h, s, 512).data(), c, h, s), 0);
        }
    ASSERT_EQ(tav_set_comment(disc, "A comment\nover two lines"), 0);
    ASSERT_EQ(tav_close(&disc), 0);
    EXPECT_TRUE(scratch::file_names(scratch_.tmp()).empty());
    EXPECT_TRUE(reported("Writing VORN text-format file"));
    // Emptied so that the parsing message checked below can come from the open alone.
    reports.clear();

    const Bytes text = vorntest::read_file(path_);
    ASSERT_GT(text.size(), 7u);
    EXPECT_EQ(std::string(text.begin(), text.begin() + 7), "[VORN]\n");

    ASSERT_EQ(tav_open(&disc, path_.c_str(), nullptr, nullptr), 0);
    // Parsing is done within tav_open(), so the callbacks can be taken out here.
    tav_set_report_funcs(nullptr, nullptr);
    EXPECT_TRUE(reported("Parsing text-format VORN file"));
    EXPECT_STREQ(tav_driver_name(disc), "vornt");
    Bytes buf(512);
    for (uint16_t c = 0; c < 2; ++c)
        for (uint16_t h = 0; h < 2; ++h)
            for (uint16_t s = 1; s <= 9; ++s) {
                ASSERT_EQ(tav_read_sector(disc, &g, buf.data(), c, h, s), 0);
                EXPECT_EQ(buf, vorntest::pattern(c, h, s, 512));
            }
    const char *comment = nullptr;
    ASSERT_EQ(tav_get_comment(disc, &comment), 0);
    EXPECT_STREQ(comment, "A comment\nover two lines");
    DiscGeometry probed{};
    ASSERT_EQ(tav_get_geometry(disc, &probed), 0);
    EXPECT_EQ(probed.sectors, 9);
    EXPECT_EQ(probed.secsize, 512);
    ASSERT_EQ(tav_close(&disc), 0);
    EXPECT_EQ(vorntest::read_file(path_), text);   // unchanged: not written again
}

TEST_F(TextDriverTest, BadTextIsReportedAndLeavesNothingBehind)
{
    struct Case {
        std::string text;
        int code;
        // The exact text on stderr; a file turned down with TAV_ERR_DISC_REJECTED prints nothing.
        const char *stderr_text;
    };
    // Two stages refuse these files. Text whose first line holds [VORN] gets as far as the parser,
    // which prints a message and returns TAV_ERR_IMAGE_CORRUPT, so even "x = [VORN]" passes the
    // first look. Without the heading in that line the file is rejected in silence.
    const std::vector<Case> cases = {
        {"[VORN]\n[Sector]\n", TAV_ERR_IMAGE_CORRUPT,
         "TXT -> VORN parse error: [Sector] block with no preceding [Track].\n"},
        {"[VORN]\n[Comment]\nData = {41\n", TAV_ERR_IMAGE_CORRUPT,
         "TXT -> VORN parse error: Value opened with '{' has no closing '}'\n"},
        {"x = [VORN]\n", TAV_ERR_IMAGE_CORRUPT,
         "TXT -> VORN parse error: File does not start with [VORN] heading.\n"},
        {"[vorn]\n", TAV_ERR_DISC_REJECTED, ""},       // the heading must be in capitals
        {"", TAV_ERR_DISC_REJECTED, ""},
        {"\n[VORN]\n", TAV_ERR_DISC_REJECTED, ""},     // only the first line is looked at
    };
    for (const Case &c : cases) {
        vorntest::write_file(path_, bytes_of(c.text));
        DriverInstance *disc = nullptr;
        ::testing::internal::CaptureStderr();
        // Naming the driver keeps other drivers out of it, so the code is this driver's own.
        EXPECT_EQ(tav_open(&disc, path_.c_str(), "vornt", nullptr), c.code) << c.text;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderr_text) << c.text;
        EXPECT_EQ(disc, nullptr);
        EXPECT_TRUE(scratch::file_names(scratch_.tmp()).empty()) << c.text;
        EXPECT_EQ(vorntest::read_file(path_), bytes_of(c.text));
    }
}

TEST_F(TextDriverTest, VornToTextToVornKeepsTheStoreContent)
{
    // A binary VORN disc with sectors, a comment, geometry and CP/M
    // parameters, and a private block.
    const std::string first = scratch_.file("first.vorn");
    const std::string second = scratch_.file("second.vorn");
    {
        DriverInstance *disc = nullptr;
        ASSERT_EQ(tav_create(&disc, first.c_str(), "vorn", nullptr), 0);
        const DiscGeometry g = vorntest::make_geometry(3, 2, 10, 512);
        for (uint16_t c = 0; c < 3; ++c)
            for (uint16_t h = 0; h < 2; ++h) {
                ASSERT_EQ(vorntest::format_track(disc, g, c, h, 0xE5), 0);
                // Odd sectors alone get data and the even ones keep the 0xE5 of formatting, so
                // written and merely formatted sectors are both carried through the conversions.
                for (uint16_t s = 1; s <= 10; s += 2)
                    ASSERT_EQ(tav_write_sector(disc, &g, vorntest::pattern(c, h, s, 512).data(), c, h, s), 0);
            }
        ASSERT_EQ(tav_set_comment(disc, "Disc \"one\" \\ side A"), 0);
        // Setting these options is what gives the disc the CP/M parameter block looked for near
        // the end of the test.
        ASSERT_EQ(tav_option_set(disc, "FS:CP/M:DSM", 349), 0);
        ASSERT_EQ(tav_option_set(disc, "FS:CP/M:DRM", 127), 0);
        ASSERT_EQ(tav_option_set(disc, "FS:CP/M:AL0", 0xF0), 0);
        ASSERT_EQ(tav_close(&disc), 0);
        BlockStore *raw = nullptr;
        ASSERT_EQ(vstore_open(&raw, first.c_str(), nullptr, nullptr), 0);
        ASSERT_EQ(put(raw, "utd0", patterned(300, 2)), 0);
        ASSERT_EQ(vstore_close(&raw), 0);
    }

    DriverInstance *from = nullptr, *to = nullptr;
    ASSERT_EQ(tav_open(&from, first.c_str(), nullptr, nullptr), 0);
    ASSERT_STREQ(tav_driver_name(from), "vorn");
    ASSERT_EQ(tav_create(&to, path_.c_str(), "vornt", nullptr), 0);
    ASSERT_EQ(copy_disc(from, to), 0);
    const StoreSnap original = exported(from);
    ASSERT_EQ(tav_close(&to), 0);
    ASSERT_EQ(tav_close(&from), 0);

    ASSERT_EQ(tav_open(&from, path_.c_str(), nullptr, nullptr), 0);
    ASSERT_STREQ(tav_driver_name(from), "vornt");
    ASSERT_EQ(tav_create(&to, second.c_str(), "vorn", nullptr), 0);
    ASSERT_EQ(copy_disc(from, to), 0);
    ASSERT_EQ(tav_close(&to), 0);
    ASSERT_EQ(tav_close(&from), 0);

    ASSERT_EQ(tav_open(&from, second.c_str(), "vorn", nullptr), 0);
    const StoreSnap copied = exported(from);
    ASSERT_EQ(tav_close(&from), 0);
    // Two empty snapshots would also be equal, so the content is checked before the comparison.
    ASSERT_FALSE(original.tracks.empty());
    EXPECT_EQ(original.blocks.count("utd0"), 1u);
    EXPECT_EQ(original.blocks.count(VSTORE_KEY_DPB), 1u);
    EXPECT_EQ(original.blocks.count(VSTORE_KEY_COMMENT), 1u);
    EXPECT_EQ(copied, original);
    EXPECT_TRUE(scratch::file_names(scratch_.tmp()).empty());
}

// Text written from an IMD sample converts back to an identical IMD: the
// same bytes as the IMD written straight from the sample.
TEST_F(TextDriverTest, ImdSampleThroughTextGivesAnIdenticalImd)
{
    if (!tav_class_imd.create) GTEST_SKIP() << "no IMD driver in this build";
    const std::string dir = std::string(TAV_SAMPLES_DIR) + "/imd";
    std::vector<std::string> samples;
    std::error_code ec;
    // With an error code passed in, a missing directory gives an empty loop and not an exception,
    // and the test is skipped below.
    for (const auto &e : std::filesystem::directory_iterator(dir, ec))
        if (e.is_regular_file()) samples.push_back(e.path().string());
    if (samples.empty()) GTEST_SKIP() << "no IMD samples in " << dir;
    std::sort(samples.begin(), samples.end());

    const std::string direct = scratch_.file("direct.imd");
    const std::string through = scratch_.file("through.imd");
    int converted = 0;
    for (const std::string &sample : samples) {
        SCOPED_TRACE(sample);
        DriverInstance *src = nullptr, *text = nullptr, *imd = nullptr;
        const int opened = tav_open(&src, sample.c_str(), "imd", nullptr);
        if (opened == TAV_ERR_DISC_REJECTED) continue;   // a variant the IMD driver does not read
        ASSERT_EQ(opened, 0);
        ++converted;
        // Stays open until the other IMD is ready, so that both are closed together.
        ASSERT_EQ(tav_create(&imd, direct.c_str(), "imd", nullptr), 0);
        ASSERT_EQ(copy_disc(src, imd), 0);
        ASSERT_EQ(tav_create(&text, path_.c_str(), "vornt", nullptr), 0);
        ASSERT_EQ(copy_disc(src, text), 0);
        const StoreSnap original = exported(src);
        ASSERT_EQ(tav_close(&text), 0);
        ASSERT_EQ(tav_close(&src), 0);

        ASSERT_EQ(tav_open(&text, path_.c_str(), nullptr, nullptr), 0);
        ASSERT_STREQ(tav_driver_name(text), "vornt");
        EXPECT_EQ(exported(text), original);
        DriverInstance *back = nullptr;
        ASSERT_EQ(tav_create(&back, through.c_str(), "imd", nullptr), 0);
        ASSERT_EQ(copy_disc(text, back), 0);
        ASSERT_EQ(tav_close(&text), 0);
        // Both IMD files are written within the same second or two; their
        // signature lines carry the time, so they are compared after it.
        ASSERT_EQ(tav_close(&imd), 0);
        ASSERT_EQ(tav_close(&back), 0);
        Bytes a = vorntest::read_file(direct), b = vorntest::read_file(through);
        auto after_line = [](const Bytes &f) {
            auto nl = std::find(f.begin(), f.end(), uint8_t('\n'));
            return Bytes(nl, f.end());
        };
        ASSERT_GT(a.size(), 100u);
        EXPECT_EQ(after_line(a), after_line(b));

        // And the sectors read back as the sample's.
        ASSERT_EQ(tav_open(&src, sample.c_str(), "imd", nullptr), 0);
        ASSERT_EQ(tav_open(&back, through.c_str(), "imd", nullptr), 0);
        EXPECT_EQ(exported(back).tracks, original.tracks);
        ASSERT_EQ(tav_close(&back), 0);
        ASSERT_EQ(tav_close(&src), 0);
    }
    // Without this the test would pass if the driver had turned down every sample.
    EXPECT_GT(converted, 0);
}

}  // namespace
