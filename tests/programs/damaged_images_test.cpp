// A damaged file in a recognised format is reported as corrupt: once its
// driver's signature has matched, detection must not go on and let the raw
// driver take the file, or tavid would print a raw dump and tavconv would
// convert the damaged bytes as a raw disc, both with exit code 0.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "drivers/apridisk.h"
#include "imddsk_support.h"
#include "run_program.h"
#include "store_testutil.h"
#include "tavrin/tavrin.h"
#include "tele_builder.h"

using imddsk::Bytes;

namespace {

Bytes bytes_of(const std::string &text) { return Bytes(text.begin(), text.end()); }

// ---- APRIDISK: the header, then records of a 16-byte head and data.

Bytes apri_record(uint32_t type, uint16_t compression, uint32_t size, const Bytes &data,
                  uint8_t sector)
{
    Bytes r(16);
    vstore_put_le32(type, &r[0]);
    vstore_put_le16(compression, &r[4]);
    vstore_put_le16(16, &r[6]);
    vstore_put_le32(size, &r[8]);
    r[13] = sector;
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

Bytes apri_file(const Bytes &second_record)
{
    Bytes f = bytes_of(std::string("ACT Apricot disk image\x1a\x04", 24));
    f.resize(128, 0);
    imddsk::append(f, apri_record(APRIDISK_SECTOR, APRIDISK_RAW, 512, imddsk::pattern(1, 512), 1));
    imddsk::append(f, second_record);
    return f;
}

// ---- images written by the library, then damaged.

Bytes written_image(const imddsk::ScratchDir &dir, const char *driver)
{
    const std::string path = dir.file(std::string("written.") + driver);
    imddsk::StorePtr store = imddsk::store_of(
        {imddsk::regular_track(0, 0, 9, 512), imddsk::regular_track(1, 0, 9, 512)});
    EXPECT_TRUE(store);
    EXPECT_EQ(imddsk::write_image(path, driver, store.get()), TAV_ERR_NONE);
    Bytes b = imddsk::read_file(path);
    std::remove(path.c_str());
    return b;
}

Bytes dsk_with_broken_second_track(const imddsk::ScratchDir &dir)
{
    Bytes f = written_image(dir, "dsk");
    const size_t second = 256 + vstore_get_le16(&f[0x32]);
    EXPECT_EQ(std::string(f.begin() + (long)second, f.begin() + (long)second + 10), "Track-Info");
    f[second] = 'X';
    return f;
}

// A CopyQM header whose comment runs past the end of the file; the header
// and its check byte are sound.
Bytes copyqm_with_overlong_comment(const imddsk::ScratchDir &dir)
{
    constexpr size_t kHeader = 133, kCommentSize = 111;
    Bytes f = written_image(dir, "copyqm");
    vstore_put_le16(60000, &f[kCommentSize]);
    unsigned sum = 0;
    for (size_t i = 0; i < kHeader - 1; ++i) sum += f[i];
    f[kHeader - 1] = (uint8_t)(0x100 - (sum & 0xFF));
    return f;
}

// A VORN file whose root names a block that is no directory.
Bytes vorn_with_foreign_root()
{
    Bytes f = storetest::make_file_header(VSTORE_TYPE_DSK2, 20, 0, 20);
    storetest::append(f, storetest::make_block("INFO", 4, 4, 0));
    return f;
}

struct Damaged {
    const char *what;
    const char *name;
    Bytes file;
};

std::vector<Damaged> damaged_files(const imddsk::ScratchDir &dir)
{
    using comptest::TeleBuilder;
    const Bytes rle_overflow = {0xFF, 0xFF, 1, 0xFF, 0xFF, 2};
    return {
        {"APRIDISK unknown record type", "type.dsk",
         apri_file(apri_record(0xE31D0009, APRIDISK_RAW, 4, {1, 2, 3, 4}, 2))},
        {"APRIDISK RLE overflow", "rle.dsk",
         apri_file(apri_record(APRIDISK_SECTOR, APRIDISK_RLE, 6, rle_overflow, 2))},
        {"APRIDISK data size 0xFFFFFFFF", "size.dsk",
         apri_file(apri_record(APRIDISK_SECTOR, APRIDISK_RAW, 0xFFFFFFFF, Bytes(600, 7), 2))},
        {"IMD status 9", "status.imd",
         [] {
             Bytes f = bytes_of("IMD 1.18: 01/01/2000 00:00:00\r\n\x1a");
             imddsk::append(f, Bytes{5, 0, 0, 1, 2, 1, 9});
             imddsk::append(f, imddsk::pattern(2, 512));
             return f;
         }()},
        {"Teledisk encoding 5", "enc.td0",
         TeleBuilder()
             .track(2, 0, 0)
             .sector(0, 0, 1, 2, 0, TeleBuilder::enc_raw(imddsk::pattern(3, 512)))
             .sector(0, 0, 2, 2, 0, Bytes{5, 0})
             .end()
             .bytes()},
        {"CPC DSK broken second Track-Info", "track.dsk", dsk_with_broken_second_track(dir)},
        {"CopyQM comment past the end", "comment.cqm", copyqm_with_overlong_comment(dir)},
        {"VORN root that is no directory", "root.vorn", vorn_with_foreign_root()},
    };
}

class DamagedImages : public ::testing::Test {
protected:
    imddsk::ScratchDir dir;
};

}  // namespace

TEST_F(DamagedImages, AreCorruptNotRawDiscs)
{
    for (const Damaged &d : damaged_files(dir)) {
        SCOPED_TRACE(d.what);
        const std::string path = dir.file(d.name);
        imddsk::write_file(path, d.file);

        DriverInstance *disc = nullptr;
        EXPECT_EQ(tav_open(&disc, path.c_str(), nullptr, nullptr), TAV_ERR_IMAGE_CORRUPT);
        EXPECT_EQ(disc, nullptr);

        const tavtest::ProgramResult id = tavtest::run_program(tavtest::program_path("tavid"), {path});
        EXPECT_EQ(id.exit_code, 1);
        EXPECT_NE(id.err.find(path + ": Disc image file is corrupt."), std::string::npos) << id.err;
        EXPECT_EQ(id.out.find("Raw / "), std::string::npos) << id.out;

        const std::string out = dir.file("out.imd");
        const tavtest::ProgramResult conv =
            tavtest::run_program(tavtest::program_path("tavconv"), {"-otype", "imd", path, out});
        EXPECT_EQ(conv.exit_code, 1) << conv.out;
        EXPECT_FALSE(std::filesystem::exists(out));
        EXPECT_EQ(imddsk::read_file(path), d.file);
        EXPECT_EQ(dir.temp_files(), 0u);
    }
}

// A user who wants the bytes of such a file as a raw disc says so.
TEST_F(DamagedImages, NamingTheRawDriverStillReadsTheBytes)
{
    const Damaged d = damaged_files(dir)[3];   // IMD status 9
    const std::string path = dir.file(d.name);
    imddsk::write_file(path, d.file);
    const tavtest::ProgramResult id =
        tavtest::run_program(tavtest::program_path("tavid"), {"-type", "raw", path});
    EXPECT_EQ(id.exit_code, 0) << id.err;
    EXPECT_NE(id.out.find("Raw / POSIX disk image"), std::string::npos) << id.out;
}
