// Squeeze: the run-length coder, the squeezer, the expander and the method.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compress/layer.h"
#include "compress/squeeze.h"
#include "compress_testutil.h"
#include "oracle_tool.h"
#include "tavrin/core/bytes.h"
#include "tavrin/compress.h"
#include "tavrin/errors.h"

using namespace tavrin;

using comptest::Bytes;

namespace {

// Checks the squeeze coder at two levels. The helpers run the run-length scan, the squeezer and
// the expander on temporary streams and hand back plain byte vectors, so a test can feed one
// stage's output to the next or compare it with a file written out by hand. The SqueezeMethod
// tests go through comp_open, comp_create, comp_commit and comp_abort instead, editing the
// expanded copy at ci->tmpname and then looking for leftovers in the scratch directory. Two tests
// use unar as an independent reference.
FILE *file_with(const Bytes &data)
{
    FILE *fp = std::tmpfile();
    if (!data.empty()) std::fwrite(data.data(), 1, data.size(), fp);
    std::rewind(fp);
    return fp;
}

// Rewinds by itself, so a stream just written can be passed as it stands, with its position at the
// end.
Bytes contents(FILE *fp)
{
    std::fflush(fp);
    std::rewind(fp);
    Bytes out;
    // An int keeps the byte 0xFF (255) apart from EOF, which is negative; a narrower type could
    // end the loop early.
    int c;
    while ((c = std::getc(fp)) != EOF) out.push_back(static_cast<uint8_t>(c));
    return out;
}

// Owns the instance and its stored_name, but not the streams: whoever sets in and out must close
// them before the Sq goes out of scope.
struct Sq {
    SqInstance *inst;
    // Zeroed memory leaves stored_name null, so the destructor can free it even where unsqueeze()
    // and rle() never set it.
    Sq() : inst(static_cast<SqInstance *>(std::calloc(1, sizeof(SqInstance)))) {}
    ~Sq()
    {
        std::free(inst->stored_name);
        std::free(inst);
    }
};

// The checks here are non-fatal, so after a failed squeeze the streams are still closed and the
// partial output is returned.
Bytes squeeze(const Bytes &data, const char *stored_name = "DISK.DSK")
{
    Sq sq;
    // A heap copy is needed because ~Sq releases the name with free().
    sq.inst->stored_name = strdup(stored_name);
    sq.inst->in = file_with(data);
    sq.inst->out = std::tmpfile();
    EXPECT_EQ(sq_squeeze(sq.inst), TAV_ERR_NONE);
    Bytes out = contents(sq.inst->out);
    std::fclose(sq.inst->in);
    std::fclose(sq.inst->out);
    return out;
}

// Fills *out whatever the result, so a caller can look at what was written before an error was
// reported.
int unsqueeze(const Bytes &file, Bytes *out)
{
    Sq sq;
    sq.inst->in = file_with(file);
    sq.inst->out = std::tmpfile();
    int err = sq_unsqueeze(sq.inst);
    *out = contents(sq.inst->out);
    std::fclose(sq.inst->in);
    std::fclose(sq.inst->out);
    return err;
}

// The scan callback gets only the instance and the symbol, so the list lives outside it; rle()
// clears it before each scan.
std::vector<int> symbols;
int collect(SqInstance *, int symbol)
{
    symbols.push_back(symbol);
    return TAV_ERR_NONE;
}

std::vector<int> rle(const Bytes &data)
{
    Sq sq;
    sq.inst->in = file_with(data);
    symbols.clear();
    EXPECT_EQ(sq_rle_scan(sq.inst, collect), TAV_ERR_NONE);
    std::fclose(sq.inst->in);
    symbols.pop_back();  // the end symbol
    return symbols;
}

Bytes repeat(size_t n, uint8_t b) { return Bytes(n, b); }

}  // namespace

TEST(SqueezeRle, CodesRunsAndMarkers)
{
    using V = std::vector<int>;
    // The count takes in the byte already sent: 41 90 04 stands for four bytes in all. A run of
    // three stays literal, since its coded form would also take three symbols.
    EXPECT_EQ(rle(repeat(4, 0x41)), (V{0x41, 0x90, 4}));
    EXPECT_EQ(rle(repeat(3, 0x41)), (V{0x41, 0x41, 0x41}));
    // A count stops at 0xFF, so 300 splits into 255 + 45 (0x2D), and the byte is sent again to
    // start the second run.
    EXPECT_EQ(rle(repeat(300, 0x41)), (V{0x41, 0x90, 0xFF, 0x41, 0x90, 0x2D}));
    // A literal marker is sent as 90 00 and is not gathered into runs, so four of them become
    // eight symbols.
    EXPECT_EQ(rle(repeat(4, 0x90)), (V{0x90, 0, 0x90, 0, 0x90, 0, 0x90, 0}));
    EXPECT_EQ(rle(Bytes{1, 2, 2}), (V{1, 2, 2}));
}

TEST(Squeeze, EmptyFileHasTheSmallestForm)
{
    // Signature, zero checksum, the name "X" with its terminator, a node count of 1, one node and
    // one byte of codes. A leaf is stored as -(symbol + 1): both children are 0xFEFF, or -257,
    // which is the end symbol 256.
    const Bytes expected = {0x76, 0xFF, 0x00, 0x00, 'X', 0x00, 0x01, 0x00,
                            0xFF, 0xFE, 0xFF, 0xFE, 0x00};
    Bytes file = squeeze(Bytes{}, "X");
    EXPECT_EQ(file, expected);
    Bytes out;
    EXPECT_EQ(unsqueeze(file, &out), TAV_ERR_NONE);
    EXPECT_TRUE(out.empty());
}

TEST(Squeeze, RoundTrips)
{
    Bytes all_values;
    for (int i = 0; i < 256; ++i) all_values.push_back(static_cast<uint8_t>(i));
    Bytes marks;
    for (size_t n : {1u, 2u, 4u, 5u, 255u, 256u, 600u}) {
        Bytes run = repeat(n, 0x90);
        marks.insert(marks.end(), run.begin(), run.end());
        // Separates the runs, which would otherwise join into one long run of the marker.
        marks.push_back(0x41);
    }
    Bytes runs;
    for (size_t n : {3u, 4u, 254u, 255u, 256u, 510u, 511u, 1000u}) {
        // The cast keeps the low byte of n, so 256 gives 0x00 and 1000 gives 0xE8. Neighbouring
        // runs still differ in value and keep their intended lengths.
        Bytes run = repeat(n, static_cast<uint8_t>(n));
        runs.insert(runs.end(), run.begin(), run.end());
    }
    const std::pair<const char *, Bytes> cases[] = {
        {"one byte", Bytes{0x41}},
        {"one marker", Bytes{0x90}},
        {"every byte value", all_values},
        {"runs of the marker", marks},
        {"runs about the limits", runs},
        {"mixed data", comptest::mixed_data(200000, 11)},
        {"a formatted disc", repeat(368640, 0xE5)},
    };
    for (const auto &[what, data] : cases) {
        Bytes file = squeeze(data);
        // The stored checksum is the sum of the unsqueezed bytes modulo 65536. For the formatted
        // disc, 368640 * 0xE5 leaves 0x2000.
        uint16_t sum = 0;
        for (uint8_t b : data) sum = static_cast<uint16_t>(sum + b);
        EXPECT_EQ(vstore_get_le16(&file[2]), sum) << what;
        Bytes out;
        EXPECT_EQ(unsqueeze(file, &out), TAV_ERR_NONE) << what;
        EXPECT_EQ(out, data) << what;
    }
}

TEST(Squeeze, DamagedFilesAreCorruptNotSystemErrors)
{
    Bytes data = comptest::mixed_data(5000, 4);
    Bytes good = squeeze(data, "A");
    const size_t nodes_at = 2 + 2 + 2;  // signature, checksum, "A\0"
    Bytes bad_sum = good;
    bad_sum[2] ^= 0x01;
    Bytes too_many = good;
    vstore_put_le16(515, &too_many[nodes_at]);
    Bytes bad_child = good;
    // Children are signed: a negative value is a leaf and any other a node index, so 0x7FFF points
    // far past the table.
    vstore_put_le16(0x7FFF, &bad_child[nodes_at + 2]);  // node 0's left child
    // A tree whose only leaf is byte 5, coded after a marker with nothing
    // before it: 90 05.
    const Bytes lone_run = {0x76, 0xFF, 0x00, 0x00, 0x00, 0x02, 0x00,
                            0x01, 0x00, 0x6F, 0xFF,  // node 0: node 1 | leaf 0x90
                            0xFA, 0xFF, 0xFF, 0xFE,  // node 1: leaf 5 | end
                            0x01, 0x00};            // bits 1, 0 0: 90 05
    // The cuts land in different parts of the file: 5 bytes end after "A" without its terminator,
    // and nodes_at + 5 = 11 bytes hold the node count and three of node 0's four bytes.
    const std::pair<const char *, Bytes> cases[] = {
        {"checksum wrong", bad_sum},
        {"ends in the codes", Bytes(good.begin(), good.end() - 20)},
        {"ends in the node table", Bytes(good.begin(), good.begin() + nodes_at + 5)},
        {"ends in the name", Bytes(good.begin(), good.begin() + 5)},
        {"node count above 514", too_many},
        {"child beyond the node count", bad_child},
        {"run with no byte to repeat", lone_run},
    };
    for (const auto &[what, file] : cases) {
        Bytes out;
        EXPECT_EQ(unsqueeze(file, &out), TAV_ERR_COMPRESSED_CORRUPT) << what;
    }
    // A wrong checksum is found after the whole expansion.
    Bytes out;
    unsqueeze(bad_sum, &out);
    EXPECT_EQ(out, data);
}

TEST(Squeeze, StoredNameComesFromTheFileName)
{
    // A final .SQ is dropped, and a Q in the middle of the extension becomes S in the same case.
    // "a.dqk.SQ" goes through both steps. Other names, directory included, stay as they are.
    const std::pair<const char *, const char *> cases[] = {
        {"DISK.DQK", "DISK.DSK"}, {"GAMES.SQ", "GAMES"}, {"a.dqk.SQ", "a.dsk"},
        {"dir/x.img", "dir/x.img"},
    };
    for (const auto &[file, stored] : cases) {
        char *name = sq_stored_name_for(file);
        EXPECT_STREQ(name, stored) << file;
        // The name is allocated for the caller, who releases it with free().
        std::free(name);
    }
}

class SqueezeMethod : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so no two tests share this object.
    comptest::ScratchDir dir;
};

TEST_F(SqueezeMethod, CreateThenCommitWritesASqueezedFile)
{
    std::string path = dir.file("DISK.DQK");
    CompressInstance *ci = nullptr;
    ASSERT_EQ(comp_create(&ci, path.c_str(), "sq"), TAV_ERR_NONE);
    ASSERT_NE(ci, nullptr);
    ASSERT_NE(ci->tmpname, nullptr);
    EXPECT_EQ(ci->read_only, 0);
    Bytes data = comptest::mixed_data(20000, 8);
    comptest::write_file(ci->tmpname, data);
    ASSERT_EQ(comp_commit(&ci), TAV_ERR_NONE);
    // A commit ends the session and clears the caller's pointer, which is why ci can be reused for
    // the open below.
    EXPECT_EQ(ci, nullptr);
    EXPECT_TRUE(scratch::file_names(dir.tmp()).empty());

    Bytes file = comptest::read_file(path);
    ASSERT_GT(file.size(), 14u);
    // The stored name is derived from the whole path given to comp_create, directory included.
    std::string stored = path.substr(0, path.size() - 3) + "DSK";
    // The extra byte compares the terminating zero too, so a longer stored name would not pass.
    EXPECT_EQ(0, std::memcmp(&file[4], stored.c_str(), stored.size() + 1));

    // Opened again, it expands to the same bytes, and an abort leaves the
    // compressed file alone.
    ASSERT_EQ(comp_open(&ci, path.c_str(), nullptr), TAV_ERR_NONE);
    // The open named no method, so this shows that squeeze was picked from the file itself.
    EXPECT_STREQ(comp_get_desc(ci), "Squeeze (Huffman coding)");
    EXPECT_EQ(comptest::read_file(ci->tmpname), data);
    EXPECT_EQ(comp_abort(&ci), TAV_ERR_NONE);
    EXPECT_EQ(comptest::read_file(path), file);
    EXPECT_TRUE(scratch::file_names(dir.tmp()).empty());
}

TEST_F(SqueezeMethod, RecommitKeepsTheStoredName)
{
    std::string path = dir.file("image.sq");
    // The stored name differs from the path on purpose: a commit that derived the name from
    // image.sq again would fail the comparison below.
    comptest::write_file(path, squeeze(comptest::mixed_data(3000, 1), "ORIGINAL.DSK"));
    CompressInstance *ci = nullptr;
    ASSERT_EQ(comp_open(&ci, path.c_str(), "sq"), TAV_ERR_NONE);
    Bytes changed = comptest::mixed_data(3000, 2);
    comptest::write_file(ci->tmpname, changed);
    ASSERT_EQ(comp_commit(&ci), TAV_ERR_NONE);
    Bytes file = comptest::read_file(path);
    // 13 is the 12 characters of the name plus its terminating zero.
    EXPECT_EQ(0, std::memcmp(&file[4], "ORIGINAL.DSK", 13));
    Bytes out;
    EXPECT_EQ(unsqueeze(file, &out), TAV_ERR_NONE);
    EXPECT_EQ(out, changed);
}

TEST_F(SqueezeMethod, ShortOrForeignFilesAreNotSqueezed)
{
    // The last case has the right first byte and a wrong second one, so both signature bytes must
    // be compared.
    const std::pair<const char *, Bytes> cases[] = {
        {"empty", Bytes{}}, {"one byte", Bytes{0x76}}, {"other signature", Bytes{0x76, 0xFE, 0, 0}}};
    for (const auto &[what, data] : cases) {
        std::string path = dir.file("f.bin");
        comptest::write_file(path, data);
        CompressInstance *ci = nullptr;
        // A file without the signature is rejected as another format; the corrupt error is for
        // files that carry it and then fail to expand.
        EXPECT_EQ(comp_open(&ci, path.c_str(), "sq"), TAV_ERR_DISC_REJECTED) << what;
        EXPECT_EQ(ci, nullptr);
    }
    EXPECT_TRUE(scratch::file_names(dir.tmp()).empty());
}

TEST_F(SqueezeMethod, ADamagedFileFailsTheOpenAndLeavesNothing)
{
    Bytes good = squeeze(comptest::mixed_data(3000, 1));
    std::string path = dir.file("bad.sq");
    // Cutting the tail leaves the signature whole, so the file is taken as squeezed and fails
    // during expansion.
    comptest::write_file(path, Bytes(good.begin(), good.end() - 10));
    CompressInstance *ci = nullptr;
    EXPECT_EQ(comp_open(&ci, path.c_str(), nullptr), TAV_ERR_COMPRESSED_CORRUPT);
    EXPECT_EQ(ci, nullptr);
    EXPECT_TRUE(scratch::file_names(dir.tmp()).empty());
}

TEST_F(SqueezeMethod, ExpansionIsBounded)
{
    // A tree of 41 (0), 90 (10), FF (110), end (111): each "41 90 FF" writes
    // 255 bytes for 6 bits; enough of them pass 64 MiB.
    Bytes file = {0x76, 0xFF, 0x00, 0x00, 0x00, 0x03, 0x00,
                  0xBE, 0xFF, 0x01, 0x00,   // node 0: leaf 41 | node 1
                  0x6F, 0xFF, 0x02, 0x00,   // node 1: leaf 90 | node 2
                  0x00, 0xFF, 0xFE, 0xFE};  // node 2: leaf FF | end
    // Bits, least significant first: 0, 1 0, 1 1 0 per run; 4 runs in 3 bytes.
    const size_t runs = COMP_MAX_EXPANDED / 255 + 8;
    uint32_t acc = 0;
    int nbits = 0;
    for (size_t r = 0; r < runs; ++r) {
        for (int bit : {0, 1, 0, 1, 1, 0}) {
            // Each bit goes above those already held, so the first byte, 0 1 0 1 1 0 and then 0 1
            // of the next run, comes out as 0x9A.
            acc |= static_cast<uint32_t>(bit) << nbits;
            if (++nbits == 8) {
                file.push_back(static_cast<uint8_t>(acc));
                acc = 0;
                nbits = 0;
            }
        }
    }
    // Adds the end code 111 above any bits left over; the 0xFF after it supplies the rest of the
    // code should it cross the byte boundary.
    file.push_back(static_cast<uint8_t>(acc | (0x7u << nbits)));
    file.push_back(0xFF);
    std::string path = dir.file("bomb.sq");
    comptest::write_file(path, file);
    CompressInstance *ci = nullptr;
    EXPECT_EQ(comp_open(&ci, path.c_str(), nullptr), TAV_ERR_COMPRESSED_CORRUPT);
    EXPECT_TRUE(scratch::file_names(dir.tmp()).empty());
}

TEST_F(SqueezeMethod, UnarReadsWhatWeSqueeze)
{
    TAVTEST_REQUIRE_TOOLS("unar");
    Bytes data = comptest::mixed_data(50000, 21);
    std::string path = dir.file("PLAIN.DQK");
    CompressInstance *ci = nullptr;
    ASSERT_EQ(comp_create(&ci, path.c_str(), "sq"), TAV_ERR_NONE);
    comptest::write_file(ci->tmpname, data);
    ASSERT_EQ(comp_commit(&ci), TAV_ERR_NONE);
    std::string out_dir = dir.file("unar-out");
    // -D stops unar from making a folder of its own, so the file lands directly in out_dir, where
    // the listing below looks for it.
    const tavtest::ProgramResult r =
        tavtest::run_tool("unar", {"-q", "-f", "-D", "-o", out_dir, path});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> got = scratch::file_names(out_dir);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(comptest::read_file(out_dir + "/" + got[0]), data);
}

TEST_F(SqueezeMethod, RealSqueezedFileExpandsAsUnarDoes)
{
    std::string sample = std::string(TAV_SAMPLES_DIR) + "/squeeze/80un_555-ic.bqs";
    if (!comptest::exists(sample)) GTEST_SKIP() << "sample " << sample << " is missing";
    CompressInstance *ci = nullptr;
    ASSERT_EQ(comp_open(&ci, sample.c_str(), nullptr), TAV_ERR_NONE);
    // Must be read before comp_abort, which removes the expanded copy and clears ci.
    Bytes ours = comptest::read_file(ci->tmpname);
    comp_abort(&ci);
    // Keeps the comparison with unar from passing on two empty or tiny results.
    ASSERT_GT(ours.size(), 1000u);

    // Asked for only now, so that the library's own expansion of the sample is checked first.
    TAVTEST_REQUIRE_TOOLS("unar");
    std::string out_dir = dir.file("unar-out");
    const tavtest::ProgramResult r =
        tavtest::run_tool("unar", {"-q", "-f", "-D", "-o", out_dir, sample});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> got = scratch::file_names(out_dir);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(comptest::read_file(out_dir + "/" + got[0]), ours);
}
