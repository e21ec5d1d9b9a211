// The text-form reader: its lexer, the sections and keys it understands,
// and the errors it reports.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tavrin/tavrin.h"
#include "textform_testutil.h"
#include "vorn_testutil.h"

using namespace textformtest;

namespace {

// Parses text forms into temporary stores and checks what arrived, through the store's getters or
// a snapshot, or else the error code and message. The fixture's store_ serves a test's main text;
// tests that try several texts open a TempStore for each case or group, so that blocks from one do
// not show up in another. scratch_ must stay declared before store_: members are built in order
// and destroyed in reverse, so the directory for temporary stores is there before the store and
// outlives it.
class TextReaderTest : public ::testing::Test {
protected:
    vorntest::ScratchDir scratch_;   // TMP for the temporary stores
    TempStore store_;

    void SetUp() override { ASSERT_EQ(store_.error(), 0); }

    // Reads one track header back from store_. A failed read is recorded without ending the test,
    // since a function that returns a value cannot use ASSERT, so callers check for null before
    // they use the result. The header belongs to the caller, who releases it with std::free.
    TrackHeader *track(uint16_t cylinder, uint16_t head)
    {
        TrackHeader *t = nullptr;
        EXPECT_EQ(vstore_get_track_header(store_.get(), &t, cylinder, head), 0);
        return t;
    }
};

TEST_F(TextReaderTest, ReadsTracksSectorsAndTypedBlocks)
{
    // Byte-order mark, CR LF line ends, mixed case and blanks everywhere,
    // text after a heading, a line without "=", no final line end.
    const std::string text =
        "\xEF\xBB\xBF[VORN] trailing text\r\n"
        "just some words\r\n"
        "[Track]\r\n"
        "Cylinder = 2\r\nHEAD=1\r\n"
        "DataRate = Unknown\r\nRecMode = gcr_mac_5\r\n"
        "GAP3 = 0x2a\r\nFiller = 0xE5\r\nTotalLength = 0x1800\r\n"
        "[Sector]\r\n"
        "I D . Sector = 3\r\nID.PSH = 1\r\nStatus1 = 0x20  ; CRC_Error\r\nStatus2 = 0x40\r\n"
        "Copies = 1\r\nDataLen = 256\r\nTrailBytes = 12\r\nOffset = 0x100\r\n"
        "Data = {41 42 ; a comment\r\n 43}\r\n"
        "[Sector]\r\n"
        "ID.Sector = 4\r\nFiller = 0x00\r\n"
        "[Geometry]\r\nSides = ExtSurface\r\nCylinders = 40\r\n"
        "[Geometry]\r\nSides = OutBack\r\nDataRate = DD\r\nSecBase = 1\r\nRecMode = GCR_PRODOS\r\n"
        "Complement = Yes\r\nMultiTrack = No\r\nSkipDeleted = yes\r\nSecSize = 512\r\n"
        "[DPB]\r\nSPT = 36\r\nBSH = 0x04\r\nDSM = 65535\r\nAL0 = 0xC0\r\nOFF = 2\r\n"
        "[Comment]\r\nData = \"Hello; World\"\r\n"
        "[Creator]\r\nData = \"TAVRIN\"\r\n"
        "[Block]\r\nType = \"utd0\"\r\nData = {01 02}\r\n"
        "[Block]\r\nType = \"ab\"\r\nData = \"x\"";
    std::string message;
    ASSERT_EQ(parse_text(text, store_.get(), &message), 0) << message;

    TrackHeader *t = track(2, 1);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->rate, TRACK_RATE_UNKNOWN);
    // The number behind gcr_mac_ goes into the mode: 5 is stored as 0x15.
    EXPECT_EQ(t->mode, 0x15);
    EXPECT_EQ(t->gap3, 0x2A);
    EXPECT_EQ(t->filler, 0xE5);
    EXPECT_EQ(t->total_length, 0x1800);
    ASSERT_EQ(t->count, 2);
    const SectorEntry &a = t->sectors[0];
    EXPECT_EQ(a.id_cylinder, 2);   // IDs start from the track's position
    EXPECT_EQ(a.id_head, 1);
    EXPECT_EQ(a.id_sector, 3);
    EXPECT_EQ(a.size_code, 1);
    // The text after the semicolon is a comment, so the value is the plain number 0x20.
    EXPECT_EQ(a.status1, 0x20);
    EXPECT_EQ(a.status2, 0x40);
    EXPECT_EQ(a.copies, 1);
    EXPECT_EQ(a.filler, 0xE5);     // the track's filler
    // DataLen is kept as given and is not taken from Data, which decodes to just three bytes here.
    EXPECT_EQ(a.data_length, 256);
    EXPECT_EQ(a.trailing, 12);
    EXPECT_EQ(a.offset_info, 0x100);
    int err;
    // The braces run over two lines with a comment between them; 41 42 and 43 still join into one
    // block.
    EXPECT_EQ(block_bytes(store_.get(), a.data_offset, &err), bytes_of("ABC"));
    const SectorEntry &b = t->sectors[1];
    EXPECT_EQ(b.id_sector, 4);
    EXPECT_EQ(b.copies, 0);
    // A filler of zero that is written out must replace the track's 0xE5; zero does not count as
    // "not given".
    EXPECT_EQ(b.filler, 0x00);
    // A sector without Data has offset 0, which stands for no block.
    EXPECT_EQ(b.data_offset, 0u);
    std::free(t);

    DiscGeometry g{};
    ASSERT_EQ(vstore_get_geometry(store_.get(), &g), 0);
    EXPECT_EQ(g.sidedness, SIDES_OUTBACK);   // the last [Geometry] wins, from zero
    EXPECT_EQ(g.cylinders, 0);
    EXPECT_EQ(g.datarate, RATE_DD);
    EXPECT_EQ(g.secbase, 1);
    EXPECT_EQ(g.secsize, 512);
    // Complement is not a field of its own: Yes adds a flag to the recording mode.
    EXPECT_EQ(g.recmode, RECMODE_GCR_PRODOS | RECMODE_COMPLEMENT);
    // The text keys say what is allowed and the fields say what is not, so the sense turns round:
    // MultiTrack = No gives nomulti 1, and SkipDeleted = yes gives noskip 0.
    EXPECT_EQ(g.nomulti, 1);
    EXPECT_EQ(g.noskip, 0);

    CpmParams p{};
    ASSERT_EQ(vstore_get_dpb(store_.get(), &p), 0);
    EXPECT_EQ(p.spt, 36);
    EXPECT_EQ(p.bsh, 4);
    EXPECT_EQ(p.dsm, 65535);
    EXPECT_EQ(p.al0, 0xC0);
    EXPECT_EQ(p.off, 2);

    EXPECT_EQ(keyed(store_.get(), VSTORE_KEY_COMMENT), bytes_of("Hello; World"));
    EXPECT_EQ(keyed(store_.get(), VSTORE_KEY_CREATOR), bytes_of("TAVRIN"));
    EXPECT_EQ(keyed(store_.get(), "utd0"), (Bytes{1, 2}));
    EXPECT_EQ(keyed(store_.get(), "ab??"), bytes_of("x"));   // a short type replaces part of "????"
}

TEST_F(TextReaderTest, DecodesDataValues)
{
    struct Case {
        const char *value;
        Bytes expected;
    };
    // The C++ escapes are undone first: four backslashes in a literal reach the reader as two,
    // which it decodes to one. In the first case the brace inside the comment must not close the
    // value, or 43 would be lost.
    const std::vector<Case> cases = {
        {"{41 42 ; comment }\n 43}", {0x41, 0x42, 0x43}},
        {"{ 0A 0b\n\n  # comment\n  FF }", {0x0A, 0x0B, 0xFF}},
        {"\"a\\\\\"", {'a', '\\'}},               // escaped backslash, then the closing quote
        {"\"x\\ty\"", {'x', '\t', 'y'}},
        {"\"q\\\"q\\n\\r\"", {'q', '"', 'q', '\n', '\r'}},
        {"\"a\\qb\"", {'a', '\\', 'q', 'b'}},     // not an escape: the backslash stays
        {"\" Mixed CASE ; # \"", bytes_of(" Mixed CASE ; # ")},
        {"{414}", {0x41}},                        // a lone last digit is dropped
        {"\"open", bytes_of("open")},             // no closing quote: to the line end
    };
    for (const Case &c : cases) {
        // A fresh store for each case, so that a comment block left by the case before cannot pass
        // for this one's result.
        TempStore store;
        ASSERT_EQ(store.error(), 0);
        std::string message;
        const std::string text = std::string("[VORN]\n[Comment]\nData = ") + c.value + "\n";
        ASSERT_EQ(parse_text(text, store.get(), &message), 0) << c.value << ": " << message;
        EXPECT_EQ(keyed(store.get(), VSTORE_KEY_COMMENT), c.expected) << c.value;
    }
}

TEST_F(TextReaderTest, UnquotedDataRemovesAKeyedBlockAndTracksWithoutPositionAreDropped)
{
    // "none" has neither quotes nor braces, so it removes the block that the line before it
    // stored. The first track has no Head and the last has Head = -1, which counts as no head; a
    // track needs both numbers to be stored, even when it has sectors with data.
    const std::string text =
        "[VORN]\n"
        "[Comment]\nData = \"first\"\nData = none\n"
        "[Creator]\nData = \"kept\"\n"
        "[Track]\nCylinder = 1\n[Sector]\nID.Sector = 1\nCopies = 1\nData = {01 02}\n"
        "[Track]\nCylinder = 0\nHead = 0\n"
        "[Track]\nCylinder = 3\nHead = -1\n";
    // Dropping a track without a position is not an error: the parse still succeeds.
    ASSERT_EQ(parse_text(text, store_.get()), 0);
    EXPECT_TRUE(keyed(store_.get(), VSTORE_KEY_COMMENT).empty());
    EXPECT_EQ(keyed(store_.get(), VSTORE_KEY_CREATOR), bytes_of("kept"));
    int err;
    StoreSnap snap = snapshot(store_.get(), &err);
    ASSERT_EQ(err, 0);
    ASSERT_EQ(snap.tracks.size(), 1u);   // only (0,0): the others lack a head
    EXPECT_TRUE(snap.tracks.begin()->second.sectors.empty());
}

TEST_F(TextReaderTest, NumbersUpTo65535ReadBack)
{
    // Cylinder, Head and TotalLength stand at the top of their ranges; ReportsSyntaxErrors has
    // 32768 and 128 refused for the first two. The values from 32768 up would come back negative
    // if a signed 16-bit number were used on the way.
    const std::string text =
        "[VORN]\n[Track]\nCylinder = 0x7fff\nHead = 127\nTotalLength = 65535\n"
        "[Sector]\nDataLen = 40000\nTrailBytes = 0xFFFF\nOffset = 32768\nID.Sector = 0x1FF\n";
    ASSERT_EQ(parse_text(text, store_.get()), 0);
    TrackHeader *t = track(0x7FFF, 127);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->total_length, 65535);
    ASSERT_EQ(t->count, 1);
    EXPECT_EQ(t->sectors[0].data_length, 40000);
    EXPECT_EQ(t->sectors[0].trailing, 0xFFFF);
    EXPECT_EQ(t->sectors[0].offset_info, 32768);
    // 0x1FF is 511, and its low eight bits are 255.
    EXPECT_EQ(t->sectors[0].id_sector, 0xFF);   // a byte field takes the low byte
    std::free(t);
}

TEST_F(TextReaderTest, ReportsSyntaxErrors)
{
    struct Case {
        std::string text;
        int code;
        // Compared whole, so a line end that belongs to a message, as in the Sides case, must be
        // listed too.
        std::string message;
    };
    const std::string head = "[VORN]\n";
    // A wrong first heading gives the "rejected" code, while a key line ahead of [VORN] gives
    // "corrupt", with the same message. Values and keys are quoted in lower case, as the reader
    // holds them. [Geometry] ends the current track, so a [Sector] after it has none. The data
    // rate names differ by section: DD is refused in [Track] and Unknown in [Geometry]. The type
    // 54 00 00 00 starts with the letter T and so names a track.
    const std::vector<Case> cases = {
        {"[Track]\n", TAV_ERR_DISC_REJECTED, "File does not start with [VORN] heading."},
        {"Cylinder = 1\n[VORN]\n", TAV_ERR_IMAGE_CORRUPT, "File does not start with [VORN] heading."},
        {head + "[Sector]\n", TAV_ERR_IMAGE_CORRUPT, "[Sector] block with no preceding [Track]."},
        {head + "[Track]\n[Geometry]\n[Sector]\n", TAV_ERR_IMAGE_CORRUPT,
         "[Sector] block with no preceding [Track]."},
        {head + "[Block]\nData = \"x\"\n", TAV_ERR_IMAGE_CORRUPT,
         "[Block] has Data= but no preceding Type="},
        {head + "[Track]\nDataRate = DD\n", TAV_ERR_IMAGE_CORRUPT,
         "Unexpected value 'dd' for data rate"},
        {head + "[Track]\nRecMode = GCR\n", TAV_ERR_IMAGE_CORRUPT,
         "Unexpected value 'gcr' for recording mode"},
        {head + "[Track]\nRecMode = gcr_mac_32\n", TAV_ERR_IMAGE_CORRUPT,
         "Unexpected value 'gcr_mac_32' for recording mode"},
        {head + "[Geometry]\nRecMode = gcr_mac_\n", TAV_ERR_IMAGE_CORRUPT,
         "Unexpected value 'gcr_mac_' for recording mode"},
        {head + "[Geometry]\nDataRate = Unknown\n", TAV_ERR_IMAGE_CORRUPT,
         "Unexpected value 'unknown' for data rate in [Geometry]"},
        {head + "[Geometry]\nSides = Both\n", TAV_ERR_IMAGE_CORRUPT,
         "Unknown Sides in [Geometry]: 'both'\n"},
        // An unclosed brace ends in an error, whether the file ends in it or
        // the next heading or key line follows.
        {head + "[Comment]\nData = {41 42\n", TAV_ERR_IMAGE_CORRUPT,
         "Value opened with '{' has no closing '}'"},
        {head + "[Comment]\nData = {41 42\n[Track]\nCylinder = 0\nHead = 0\n}\n",
         TAV_ERR_IMAGE_CORRUPT, "Value opened with '{' has no closing '}'"},
        {head + "[Track]\n[Sector]\nData = {41\nCopies = 1 }\n", TAV_ERR_IMAGE_CORRUPT,
         "Value opened with '{' has no closing '}'"},
        // Numbers are bounded.
        {head + "[Track]\n[Sector]\nDataLen = 65536\n", TAV_ERR_IMAGE_CORRUPT,
         "Value '65536' out of range for datalen"},
        {head + "[Track]\nCylinder = 32768\n", TAV_ERR_IMAGE_CORRUPT,
         "Value '32768' out of range for cylinder"},
        {head + "[Track]\nHead = 128\n", TAV_ERR_IMAGE_CORRUPT,
         "Value '128' out of range for head"},
        {head + "[DPB]\nBSH = 99999999999999999999\n", TAV_ERR_IMAGE_CORRUPT,
         "Value '99999999999999999999' out of range for bsh"},
        {head + "[Block]\nType = {54 00 00 00}\nData = \"x\"\n", TAV_ERR_IMAGE_CORRUPT,
         "[Block] Type= may not name a track or be all zero"},
        {head + "[Block]\nType = {00 00 00 00}\nData = \"x\"\n", TAV_ERR_IMAGE_CORRUPT,
         "[Block] Type= may not name a track or be all zero"},
    };
    for (const Case &c : cases) {
        TempStore store;
        ASSERT_EQ(store.error(), 0);
        std::string message;
        // EXPECT lets the remaining cases run after a mismatch, and the text printed with it tells
        // which case failed.
        EXPECT_EQ(parse_text(c.text, store.get(), &message), c.code) << c.text;
        EXPECT_EQ(message, c.message) << c.text;
    }
}

TEST_F(TextReaderTest, OversizedInputIsRefused)
{
    // Decoded data is bounded by what one block holds: 65535 bytes read,
    // one more is refused.
    std::string digits;
    // Each pair of digits is one byte, so the line has 131070 digits. That is well below the line
    // limit of 262144 characters, so the data limit is the one that acts in this test.
    for (int i = 0; i < 65535; ++i) digits += "7a";
    std::string message;
    ASSERT_EQ(parse_text("[VORN]\n[Comment]\nData = {" + digits + "}\n", store_.get(), &message), 0)
        << message;
    EXPECT_EQ(keyed(store_.get(), VSTORE_KEY_COMMENT).size(), 65535u);
    {
        TempStore store;
        EXPECT_EQ(parse_text("[VORN]\n[Comment]\nData = {" + digits + "7a}\n", store.get(), &message),
                  TAV_ERR_IMAGE_CORRUPT);
        EXPECT_EQ(message, "Data longer than 65535 bytes");
        // The limit holds for quoted text as well, where each character is one byte: 65536 of them
        // are one too many.
        EXPECT_EQ(parse_text("[VORN]\n[Comment]\nData = \"" + std::string(65536, 'q') + "\"\n",
                             store.get(), &message),
                  TAV_ERR_IMAGE_CORRUPT);
        EXPECT_EQ(message, "Data longer than 65535 bytes");
    }
    {
        // A logical line is bounded too, whatever its key.
        TempStore store;
        // 0x50000 is 327680 characters, above the limit of 262144. The key means nothing to the
        // reader, so the length has to be checked before the key is looked at.
        EXPECT_EQ(parse_text("[VORN]\nJunk = " + std::string(0x50000, 'j') + "\n", store.get(),
                             &message),
                  TAV_ERR_IMAGE_CORRUPT);
        EXPECT_EQ(message, "Line longer than 262144 characters");
    }
    {
        // A long value is cut short in a message.
        TempStore store;
        EXPECT_EQ(parse_text("[VORN]\n[Track]\nDataRate = " + std::string(1000, 'r') + "\n",
                             store.get(), &message),
                  TAV_ERR_IMAGE_CORRUPT);
        // The value alone has 1000 characters, so a message below 160 must have been cut.
        EXPECT_LT(message.size(), 160u);
        // rfind with position 0 can match only at the start, so this checks how the message
        // begins.
        EXPECT_EQ(message.rfind("Unexpected value 'rrrr", 0), 0u);
    }
}

TEST_F(TextReaderTest, TooManySectorsInATrackAreRefused)
{
    std::string text = "[VORN]\n[Track]\nCylinder = 0\nHead = 0\n";
    // 3640 is the most that fits one block: a track header of 12 bytes and 3640 entries of 18 make
    // 65532 bytes, and one entry more makes 65550, above the 65535 a block can hold.
    for (int i = 0; i < 3640; ++i) text += "[Sector]\n";
    ASSERT_EQ(parse_text(text, store_.get()), 0);
    TrackHeader *t = track(0, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->count, 3640);
    std::free(t);

    TempStore store;
    std::string message;
    // The same text with one more sector goes into a store of its own, so the track stored above
    // plays no part in the result.
    EXPECT_EQ(parse_text(text + "[Sector]\n", store.get(), &message), TAV_ERR_IMAGE_CORRUPT);
    EXPECT_EQ(message, "Too many [Sector] blocks in one [Track]");
}

// The reader takes its input in large blocks and scans them in runs: what
// it reads must not depend on where the blocks end.  The same text is read
// with every one of its characters placed at the end of the first block of
// 65536 bytes (a comment line in front shifts it), and once with its long
// lines cut across the runs of a sweep.
TEST_F(TextReaderTest, ReadsTheSameWhereverTheInputBlocksEnd)
{
    std::string long_hex;
    // Gives 3000 bytes in 7000 characters. Groups of "e5 7A7A" mix upper and lower case, and pairs
    // with and without a blank between them, so a block end can fall inside a pair, between two
    // pairs or at a blank.
    for (int i = 0; i < 3000; ++i) long_hex += (i % 3 ? "7A" : "e5 ");
    // Each part has something that a cut could spoil: brackets and an equals sign inside a
    // comment, CR LF within braces, a lone bracket between hex digits, escapes in a quoted text,
    // and a last line without a line end.
    const std::string body =
        "[Track]\nCylinder=1\nHead=0\nFiller=0xE5\n"
        "[Sector]\nID.Sector = 3\nCopies = 1\n"
        "Data = {41 42 ; a [comment] = here\r\n  4C # again\n 4d [ 4e}\n"
        "[Comment]\nData = \"q\\\"uote \\\\ back\\n\\x end\"\n"
        "[Block]\nType = \"utd0\"\nData = {" + long_hex + "}\n"
        "[Creator]\nData = \"last\"";
    // Parses into a store of its own and returns the first error met in opening, parsing or taking
    // the snapshot; *snap is set only once parsing has succeeded.
    auto read = [](const std::string &text, StoreSnap *snap) {
        TempStore store;
        if (store.error()) return store.error();
        std::string message;
        int err = parse_text(text, store.get(), &message);
        if (err) return err;
        *snap = snapshot(store.get(), &err);
        return err;
    };
    StoreSnap reference;
    ASSERT_EQ(read("[VORN]\n" + body, &reference), 0);
    ASSERT_EQ(reference.tracks.size(), 1u);
    ASSERT_EQ(reference.tracks.begin()->second.sectors.size(), 1u);
    // The reference is checked against known values first; otherwise all the reads below could
    // agree on the same wrong result.
    EXPECT_EQ(reference.tracks.begin()->second.sectors[0].data, (Bytes{0x41, 0x42, 0x4C, 0x4D, 0x4E}));
    EXPECT_EQ(reference.blocks[VSTORE_KEY_COMMENT], bytes_of("q\"uote \\ back\n\\x end"));
    EXPECT_EQ(reference.blocks["utd0"].size(), 3000u);

    const std::string heading = "[VORN]\n;";
    // With 8 characters of heading, the padding and one line end in front, the body starts at
    // 65535 - at, which puts character `at` at offset 65535. For at = 0 the padding is 65526
    // characters. The positions up to 300 take in all the short lines before the long hex value
    // and the start of that value.
    for (size_t at = 0; at <= 300; ++at) {
        // Character `at` of the body is the last one of the first block.
        const size_t pad = 65536 - heading.size() - 1 - at - 1;
        StoreSnap snap;
        ASSERT_EQ(read(heading + std::string(pad, 'x') + "\n" + body, &snap), 0) << at;
        ASSERT_EQ(snap, reference) << at;
    }
    // The long data line itself across the block end.
    const size_t data_at = body.find(long_hex);
    // The long value starts at data_at. A step of 997 gives eight cuts, and as 997 leaves 3 when
    // divided by 7, they fall on all seven places of the seven-character group.
    for (size_t at = data_at; at < data_at + long_hex.size(); at += 997) {
        // The same sum as above. `at` stays below 7300 here, so the unsigned subtraction cannot
        // wrap round.
        const size_t pad = 65536 - heading.size() - 1 - at - 1;
        StoreSnap snap;
        ASSERT_EQ(read(heading + std::string(pad, 'x') + "\n" + body, &snap), 0) << at;
        ASSERT_EQ(snap, reference) << at;
    }
}

}  // namespace
