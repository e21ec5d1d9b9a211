// The DiskCopy 4.2 driver: the checksum, GCR and MFM images with and
// without tags, the MacBinary wrapper, the writer's choice of encoding and
// description, damaged files, discs it refuses, and the real images.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "drivers/dc42.h"
#include "imddsk_support.h"
#include "oracle_tool.h"
#include "tavrin/tavrin.h"

using namespace tavrin;

using namespace imddsk;

namespace {

constexpr size_t kHeader = 84;

struct Dc42Layout {
    std::string desc = "Test disc";
    int desc_length = -1;   // the length byte; -1: that of desc
    uint8_t encoding = 1, format = 0x22;
    Bytes data, tags;
    int data_bytes = -1, tag_bytes = -1;   // header fields; -1: the real sizes
};

uint32_t checksum(const Bytes &b, size_t from = 0)
{
    uint32_t sum = 0;
    for (size_t at = from; at < b.size(); at += 0x8000) {
        size_t n = std::min<size_t>(0x8000, b.size() - at);
        dc42_checksum(&sum, b.data() + at, (uint16_t)n);
    }
    return sum;
}

Bytes dc42_image(const Dc42Layout &s)
{
    Bytes h(kHeader, 0);
    h[0] = (uint8_t)(s.desc_length >= 0 ? s.desc_length : (int)s.desc.size());
    std::copy(s.desc.begin(), s.desc.end(), h.begin() + 1);
    tav_put_be32(s.data_bytes >= 0 ? (uint32_t)s.data_bytes : (uint32_t)s.data.size(), &h[64]);
    tav_put_be32(s.tag_bytes >= 0 ? (uint32_t)s.tag_bytes : (uint32_t)s.tags.size(), &h[68]);
    tav_put_be32(checksum(s.data), &h[72]);
    tav_put_be32(checksum(s.tags, 12), &h[76]);
    h[80] = s.encoding;
    h[81] = s.format;
    h[82] = 0x01;
    h[83] = 0x00;
    append(h, s.data);
    append(h, s.tags);
    return h;
}

int gcr_sectors(int c) { return c < 16 ? 12 : c < 32 ? 11 : c < 48 ? 10 : c < 64 ? 9 : 8; }

// A GCR disc: every sector its own bytes (sector 5 all zero), 12 tag bytes
// each.
Dc42Layout gcr_disc(int heads)
{
    Dc42Layout s;
    s.encoding = heads == 2 ? 1 : 0;
    s.format = heads == 2 ? 0x22 : 0x02;
    unsigned n = 0;
    for (int c = 0; c < 80; ++c)
        for (int h = 0; h < heads; ++h)
            for (int k = 0; k < gcr_sectors(c); ++k, ++n) {
                append(s.data, n == 5 ? Bytes(512, 0) : pattern(n, 512));
                append(s.tags, pattern(n + 5000, 12));
            }
    return s;
}

// An MFM disc of 80 cylinders, 2 heads, `sectors` of 512 bytes; every
// third sector uniform.
Dc42Layout mfm_disc(uint16_t sectors)
{
    Dc42Layout s;
    s.encoding = sectors == 18 ? 3 : 2;
    s.format = 0x22;
    for (unsigned n = 0; n < 160u * sectors; ++n)
        append(s.data, n % 3 == 0 ? Bytes(512, (uint8_t)n) : pattern(n, 512));
    return s;
}

// A MacBinary header for a data fork of `data` bytes and a resource fork
// of `rsrc` bytes.
Bytes macbinary(uint8_t name_length, uint32_t data, uint32_t rsrc)
{
    Bytes mb(128, 0);
    mb[1] = name_length;
    for (uint8_t i = 0; i < name_length && i < 63; ++i) mb[2 + i] = (uint8_t)('a' + i % 26);
    std::copy_n("dImgdCpy", 8, mb.begin() + 65);
    tav_put_be32(data, &mb[83]);
    tav_put_be32(rsrc, &mb[87]);
    return mb;
}

Bytes wrapped(const Bytes &image, const Bytes &rsrc, uint8_t name_length = 5, int rsrc_field = -1)
{
    Bytes f = macbinary(name_length, (uint32_t)image.size(),
                        rsrc_field >= 0 ? (uint32_t)rsrc_field : (uint32_t)rsrc.size());
    append(f, image);
    while (f.size() % 128) f.push_back(0);
    append(f, rsrc);
    return f;
}

Bytes keyed(BlockStore *s, const char *key)
{
    void *buf = nullptr;
    uint16_t len = 0;
    if (vstore_get_keyed_block_alloc(s, key, &buf, &len) != TAV_ERR_NONE || !buf) return {};
    Bytes b((uint8_t *)buf, (uint8_t *)buf + len);
    std::free(buf);
    return b;
}

// The geometry of a single-sided Macintosh GCR disc as the callers give it.
DiscGeometry mac_geometry()
{
    DiscGeometry g = mfm_geometry(80, 1, 12, 512);
    g.recmode = RECMODE_GCR_MAC;
    return g;
}

}  // namespace

TEST(Dc42Test, Checksum)
{
    struct Case {
        const char *text;
        uint32_t sum;
    };
    for (const Case &c : {Case{"abcd", 0x80004A0Au}, Case{"abcde", 0x80004A0Au}, Case{"", 0u},
                          Case{"a", 0u}}) {
        uint32_t sum = 0;
        dc42_checksum(&sum, c.text, (uint16_t)std::strlen(c.text));
        EXPECT_EQ(sum, c.sum) << c.text;
    }
    // One running sum over several buffers.
    uint32_t sum = 0;
    dc42_checksum(&sum, "ab", 2);
    dc42_checksum(&sum, "cd", 2);
    EXPECT_EQ(sum, 0x80004A0Au);
}

// A GCR 800K image loads in its speed zones with 12 tag bytes behind every
// sector's data, and is written back byte for byte.
TEST(Dc42Test, GcrImageWithTags)
{
    ScratchDir dir;
    const Dc42Layout layout = gcr_disc(2);
    ASSERT_EQ(layout.data.size(), 819200u);
    ASSERT_EQ(layout.tags.size(), 19200u);
    const Bytes file = dc42_image(layout);
    const std::string path = dir.file("gcr.dc42");
    write_file(path, file);

    StorePtr s;
    ASSERT_EQ(open_export(path, "dc42", s), TAV_ERR_NONE);
    unsigned n = 0, total = 0;
    for (uint16_t c = 0; c < 80; ++c) {
        for (uint16_t h = 0; h < 2; ++h) {
            TrackPtr t(get_track(s.get(), c, h));
            ASSERT_TRUE(t) << c << "/" << h;
            ASSERT_EQ(t->count, gcr_sectors(c));
            EXPECT_EQ(t->mode, 0x12);
            for (uint16_t k = 0; k < t->count; ++k, ++n) {
                const SectorEntry &e = t->sectors[k];
                ASSERT_EQ(e.id_sector, k + 1);
                ASSERT_EQ(e.data_length, 512);
                ASSERT_EQ(e.trailing, 12);
                ASSERT_EQ(e.copies, 1);   // even the uniform sector keeps its block
                if (n == 5 || n == 1599) {
                    void *buf = nullptr;
                    uint16_t len = 0;
                    ASSERT_EQ(vstore_get_block_alloc(s.get(), e.data_offset, nullptr, &buf, &len),
                              TAV_ERR_NONE);
                    Bytes block((uint8_t *)buf, (uint8_t *)buf + len);
                    std::free(buf);
                    Bytes want(layout.data.begin() + n * 512, layout.data.begin() + (n + 1) * 512);
                    want.insert(want.end(), layout.tags.begin() + n * 12,
                                layout.tags.begin() + (n + 1) * 12);
                    EXPECT_EQ(block, want);
                }
            }
            total += t->count;
        }
    }
    EXPECT_EQ(total, 1600u);
    DiscGeometry g{};
    ASSERT_EQ(vstore_get_geometry(s.get(), &g), TAV_ERR_NONE);
    EXPECT_EQ(g.cylinders, 80);
    EXPECT_EQ(g.heads, 2);
    EXPECT_EQ(g.recmode & RECMODE_MASK, RECMODE_GCR_MAC);

    const std::string out = dir.file("out.dc42");
    ASSERT_EQ(write_image(out, "dc42", s.get()), TAV_ERR_NONE);
    EXPECT_EQ(read_file(out), file);   // encoding, format byte, checksums, tags
    s.reset();
    EXPECT_EQ(dir.temp_files(), 0u);
}

// A sector rewritten on a tagged disc loses its tags in the store; the file
// written after it still holds every other sector's tags in their place.
// The sectors of a GCR disc are not found with the geometries the probe
// tries; the disc's own geometry finds its Macintosh volume, whose file
// system options the labels then go by.
TEST(Dc42Test, GcrDiscShowsItsMacintoshVolume)
{
    const struct Case {
        int heads;
        uint8_t sig0, sig1;
        uint16_t blocks;
        uint32_t block_size;
        const char *option;
    } cases[] = {
        {1, 0xD2, 0xD7, 391, 1024, "FS:MFS:BLOCKS"},
        {2, 0x42, 0x44, 1594, 512, "FS:HFS:BLOCKS"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.option);
        ScratchDir dir;
        Dc42Layout layout = gcr_disc(c.heads);
        const uint8_t boot[6] = {0x4C, 0x4B, 0x60, 0x00, 0x00, 0x86};
        std::copy(boot, boot + 6, layout.data.begin());
        uint8_t *mdb = &layout.data[1024];
        mdb[0] = c.sig0;
        mdb[1] = c.sig1;
        tav_put_be16(c.blocks, mdb + 18);
        tav_put_be32(c.block_size, mdb + 20);
        const std::string path = dir.file("mac.dc42");
        write_file(path, dc42_image(layout));

        DiscPtr d;
        ASSERT_EQ(open_disc(d, path, "dc42"), TAV_ERR_NONE);
        DiscGeometry g{};
        ASSERT_EQ(tav_get_geometry(d.get(), &g), TAV_ERR_NONE);
        EXPECT_EQ(g.recmode & RECMODE_MASK, RECMODE_GCR_MAC);
        EXPECT_EQ(g.heads, c.heads);
        EXPECT_EQ(g.sectors, 12);
        int16_t blocks = 0;
        EXPECT_EQ(tav_option_get(d.get(), c.option, &blocks), TAV_ERR_NONE);
        EXPECT_EQ(blocks, c.blocks);
    }
}

TEST(Dc42Test, RewrittenSectorKeepsTagsInPlace)
{
    ScratchDir dir;
    const Dc42Layout layout = gcr_disc(1);
    const std::string path = dir.file("gcr.dc42");
    write_file(path, dc42_image(layout));
    DiscGeometry g = mac_geometry();
    const Bytes fresh = pattern(999, 512);
    {
        DiscPtr d;
        ASSERT_EQ(open_disc(d, path, "dc42"), TAV_ERR_NONE);
        ASSERT_EQ(tav_write_sector(d.get(), &g, fresh.data(), 0, 0, 2), TAV_ERR_NONE);
        ASSERT_EQ(close_disc(d), TAV_ERR_NONE);
    }
    const Bytes file = read_file(path);
    ASSERT_EQ(file.size(), kHeader + layout.data.size() + layout.tags.size());
    Bytes tags = layout.tags;
    std::fill(tags.begin() + 12, tags.begin() + 24, 0);   // sector 2's
    EXPECT_EQ(Bytes(file.begin() + kHeader + layout.data.size(), file.end()), tags);
    EXPECT_EQ(tav_get_be32(&file[76]), checksum(tags, 12));
    Bytes data(layout.data.begin(), layout.data.begin() + 512);
    append(data, fresh);
    data.insert(data.end(), layout.data.begin() + 1024, layout.data.end());
    EXPECT_EQ(Bytes(file.begin() + kHeader, file.begin() + kHeader + data.size()), data);
    DiscPtr again;
    EXPECT_EQ(open_disc(again, path, "dc42"), TAV_ERR_NONE);
}

// A boot sector's geometry is taken only when it holds the image's data
// bytes; otherwise the encoding's own format is (a disc is never loaded in
// part because its boot sector says something else).
TEST(Dc42Test, BootSectorGeometryMustHoldTheImage)
{
    ScratchDir dir;
    auto dos_boot = [](uint16_t total, uint16_t heads, uint16_t sectors) {
        Bytes b = pattern(17, 512);
        b[0] = 0xEB;
        b[1] = 0x3C;
        b[2] = 0x90;
        vstore_put_le16(512, &b[11]);
        vstore_put_le16(total, &b[19]);
        vstore_put_le16(sectors, &b[24]);
        vstore_put_le16(heads, &b[26]);
        b[511] = 0xAA;
        return b;
    };
    struct Case {
        const char *name;
        Dc42Layout layout;
        Bytes boot;
        uint16_t cylinders, heads, sectors_on_0;
    };
    const Case cases[] = {
        {"MFM, boot says 360K", mfm_disc(9), dos_boot(720, 2, 9), 80, 2, 9},
        {"MFM, boot says 80x1x18", mfm_disc(9), dos_boot(1440, 1, 18), 80, 1, 18},
        {"GCR, boot says 360K", gcr_disc(1), dos_boot(720, 2, 9), 80, 1, 12},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Dc42Layout layout = c.layout;
        std::copy(c.boot.begin(), c.boot.end(), layout.data.begin());
        const std::string path = dir.file("boot.dc42");
        write_file(path, dc42_image(layout));
        StorePtr s;
        ASSERT_EQ(open_export(path, "dc42", s), TAV_ERR_NONE);
        DiscGeometry g{};
        ASSERT_EQ(vstore_get_geometry(s.get(), &g), TAV_ERR_NONE);
        EXPECT_EQ(g.cylinders, c.cylinders);
        EXPECT_EQ(g.heads, c.heads);
        TrackPtr t(get_track(s.get(), 0, 0));
        ASSERT_TRUE(t);
        EXPECT_EQ(t->count, c.sectors_on_0);
        DiscView view;
        ASSERT_EQ(view_store(s.get(), view), TAV_ERR_NONE);
        EXPECT_EQ(raw_of(view), layout.data);
    }
}

// The loader takes a geometry only when it holds exactly the data bytes the
// header declares: an Apple II or Lisa GCR disc (format byte 0x24, 0x12)
// has the same five speed zones as a Macintosh one, a first sector that
// merely looks like a boot sector (or is blank) does not decide, and an
// image that no geometry fits is damaged.
TEST(Dc42Test, EveryDeclaredDataByteIsLoadedOrTheImageIsCorrupt)
{
    ScratchDir dir;
    auto gcr = [](uint8_t encoding, uint8_t format, bool zero) {
        Dc42Layout l = gcr_disc(encoding == 1 ? 2 : 1);
        l.format = format;
        l.tags.clear();
        if (zero) std::fill(l.data.begin(), l.data.end(), 0);
        return l;
    };
    Dc42Layout loose = gcr(1, 0x24, false);
    // Reads as a PCW boot sector of one cylinder, one head, one sector.
    const uint8_t pcw_like[] = {0x00, 0x00, 0x01, 0x01, 0x02};
    std::copy(std::begin(pcw_like), std::end(pcw_like), loose.data.begin());
    Dc42Layout odd = mfm_disc(9);
    odd.data.resize(100 * 512);
    struct Case {
        const char *name;
        Dc42Layout layout;
        int result;
    };
    const Case cases[] = {
        {"Apple II 800K, a loose boot-sector match", loose, TAV_ERR_NONE},
        {"Apple II 800K, all zero", gcr(1, 0x24, true), TAV_ERR_NONE},
        {"Lisa 400K, all zero", gcr(0, 0x12, true), TAV_ERR_NONE},
        {"MFM data of no geometry", odd, TAV_ERR_IMAGE_CORRUPT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("decl.dc42");
        write_file(path, dc42_image(c.layout));
        StorePtr s;
        testing::internal::CaptureStderr();
        const int err = open_export(path, "dc42", s);
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(err, c.result);
        if (err) continue;
        DiscView view;
        ASSERT_EQ(view_store(s.get(), view), TAV_ERR_NONE);
        EXPECT_EQ(raw_of(view).size(), c.layout.data.size());
        EXPECT_EQ(raw_of(view), c.layout.data);
    }
}

// MFM images keep uniform sectors as filler only, take their rate from the
// encoding and are written back byte for byte.
TEST(Dc42Test, MfmImages)
{
    ScratchDir dir;
    struct Case {
        uint16_t sectors;
        uint8_t rate;
    };
    for (const Case &c : {Case{9, TRACK_RATE_SD}, Case{18, TRACK_RATE_HD}}) {
        SCOPED_TRACE(c.sectors);
        const Bytes file = dc42_image(mfm_disc(c.sectors));
        const std::string path = dir.file("mfm.dc42");
        write_file(path, file);
        StorePtr s;
        ASSERT_EQ(open_export(path, "dc42", s), TAV_ERR_NONE);
        TrackPtr t(get_track(s.get(), 79, 1));
        ASSERT_TRUE(t);
        ASSERT_EQ(t->count, c.sectors);
        EXPECT_EQ(t->mode, TRACK_MODE_MFM);
        EXPECT_EQ(t->rate, c.rate);
        const unsigned first = 159u * c.sectors;   // the track's first sector number
        for (uint16_t k = 0; k < t->count; ++k) {
            const SectorEntry &e = t->sectors[k];
            EXPECT_EQ(e.trailing, 0);
            EXPECT_EQ(e.copies, (first + k) % 3 == 0 ? 0 : 1);
        }
        const std::string out = dir.file("out.dc42");
        ASSERT_EQ(write_image(out, "dc42", s.get()), TAV_ERR_NONE);
        EXPECT_EQ(read_file(out), file);
    }
}

// The encoding and format byte the writer chooses for a disc.
TEST(Dc42Test, WriterChoosesEncoding)
{
    ScratchDir dir;
    struct Case {
        const char *name;
        uint16_t heads, sectors;
        uint8_t first, rate, mode;
        uint8_t encoding, format;
    };
    // A disc whose sectors the loader would not find again (numbered from
    // 0, or a shape that neither a boot sector nor the encoding gives) is
    // refused rather than written (encoding 0xFF below).
    const Case cases[] = {
        {"720K", 2, 9, 1, TRACK_RATE_SD, TRACK_MODE_MFM, 2, 0x22},
        {"1440K", 2, 18, 1, TRACK_RATE_HD, TRACK_MODE_MFM, 3, 0x22},
        {"9 from 0, SD", 2, 9, 0, TRACK_RATE_SD, TRACK_MODE_MFM, 0xFF, 0},
        {"9 from 0, HD", 2, 9, 0, TRACK_RATE_HD, TRACK_MODE_MFM, 0xFF, 0},
        {"GCR one side", 1, 0, 1, TRACK_RATE_SD, 0x12, 0, 0x02},
        {"GCR two sides", 2, 0, 1, TRACK_RATE_SD, 0x12, 1, 0x22},
        {"1024-byte MFM", 1, 5, 1, TRACK_RATE_SD, TRACK_MODE_MFM, 0xFF, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TrackSpec> tracks;
        for (uint16_t cyl = 0; cyl < 80; ++cyl)
            for (uint16_t h = 0; h < c.heads; ++h) {
                const uint16_t n = c.sectors ? c.sectors : (uint16_t)gcr_sectors(cyl);
                TrackSpec t = regular_track(cyl, h, n, c.sectors == 5 ? 1024 : 512, c.first);
                t.rate = c.rate;
                t.mode = c.mode;
                tracks.push_back(t);
            }
        StorePtr src = store_of(tracks);
        ASSERT_TRUE(src);
        const std::string path = dir.file("enc.dc42");
        if (c.encoding == 0xFF) {
            testing::internal::CaptureStderr();
            EXPECT_EQ(write_image(path, "dc42", src.get()), TAV_ERR_DISC_UNSUITABLE);
            const std::string said = testing::internal::GetCapturedStderr();
            EXPECT_NE(said.find("Cannot write DiskCopy 4.2 file " + path + ": "),
                      std::string::npos);
            continue;
        }
        ASSERT_EQ(write_image(path, "dc42", src.get()), TAV_ERR_NONE);
        const Bytes file = read_file(path);
        ASSERT_GE(file.size(), kHeader);
        EXPECT_EQ(file[80], c.encoding);
        EXPECT_EQ(file[81], c.format);
        EXPECT_EQ(file[82], 0x01);
        EXPECT_EQ(file[83], 0x00);
        const Bytes data(file.begin() + kHeader, file.end());
        EXPECT_EQ(tav_get_be32(&file[64]), data.size());
        EXPECT_EQ(tav_get_be32(&file[68]), 0u);
        EXPECT_EQ(tav_get_be32(&file[72]), checksum(data));
        DiscView want;
        ASSERT_EQ(view_store(src.get(), want), TAV_ERR_NONE);
        EXPECT_EQ(data, raw_of(want));
    }
}

// The description: the comment in Mac OS Roman, at most 62 characters, or
// the fixed text; the loader takes the low six bits of the length byte.
TEST(Dc42Test, Description)
{
    ScratchDir dir;
    Dc42Layout layout = mfm_disc(9);
    layout.desc = std::string("caf\x8E disc ") + "and the rest is not read";
    layout.desc_length = 0xC0 | 9;   // "caf\x8E disc"
    const std::string path = dir.file("desc.dc42");
    write_file(path, dc42_image(layout));
    DiscPtr d;
    ASSERT_EQ(open_disc(d, path, "dc42"), TAV_ERR_NONE);
    EXPECT_EQ(comment_of(d.get()), "caf\xC3\xA9 disc");

    struct Case {
        const char *name;
        const char *comment;   // null: none
        std::string written;
    };
    const std::string seventy(70, 'x');
    const Case cases[] = {
        {"none", nullptr, "-not a Macintosh disk"},
        {"long", seventy.c_str(), std::string(62, 'x')},
        {"accented", "caf\xC3\xA9", "caf\x8E"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path, dc42_image(mfm_disc(9)));
        DiscPtr disc;
        ASSERT_EQ(open_disc(disc, path, "dc42"), TAV_ERR_NONE);
        ASSERT_EQ(tav_set_comment(disc.get(), c.comment), TAV_ERR_NONE);
        DriverInstance *raw = disc.release();
        ASSERT_EQ(tav_close(&raw), TAV_ERR_NONE);
        const Bytes file = read_file(path);
        ASSERT_GE(file.size(), kHeader);
        EXPECT_EQ(file[0], c.written.size());
        EXPECT_EQ(std::string(file.begin() + 1, file.begin() + 1 + file[0]), c.written);
        EXPECT_EQ(file[1 + file[0]], 0);
    }
}

// A MacBinary wrapper is read, kept in the store with its resource fork and
// dumped; a file that only nearly looks wrapped is read from offset 0.
TEST(Dc42Test, MacBinaryWrapper)
{
    ScratchDir dir;
    const Bytes image = dc42_image(mfm_disc(9));
    const Bytes rsrc = pattern(42, 300);
    const std::string path = dir.file("wrapped.bin");
    write_file(path, wrapped(image, rsrc));

    DiscPtr disc;
    ASSERT_EQ(open_dumped(disc, path, "dc42"), TAV_ERR_NONE);
    StorePtr s;
    ASSERT_EQ(export_store(disc.get(), s), TAV_ERR_NONE);
    EXPECT_EQ(keyed(s.get(), "MBIN"), macbinary(5, (uint32_t)image.size(), 300));
    EXPECT_EQ(keyed(s.get(), "RSRC"), rsrc);
    for (const char *line : {"DiskCopy 4.2 disk image", "MacBinary header", "Magic number",
                             "Cylinder 79 head 1 (9 sectors)", "Sector 8 data", "Resource fork"})
        EXPECT_TRUE(dumped(line)) << line;
    DiscView got, want;
    ASSERT_EQ(view_store(s.get(), got), TAV_ERR_NONE);
    const std::string bare = dir.file("bare.dc42");
    write_file(bare, image);
    ASSERT_EQ(view_image(bare, "dc42", want), TAV_ERR_NONE);
    EXPECT_EQ(got, want);

    // Written back after a change: a bare DiskCopy file.
    ASSERT_EQ(tav_set_comment(disc.get(), "Test disc"), TAV_ERR_NONE);
    s.reset();
    DriverInstance *raw = disc.release();
    ASSERT_EQ(tav_close(&raw), TAV_ERR_NONE);
    EXPECT_EQ(read_file(path), image);

    for (uint8_t name_length : {0, 64}) {
        SCOPED_TRACE(name_length);
        write_file(path, wrapped(image, rsrc, name_length));
        DiscPtr no;
        EXPECT_EQ(open_disc(no, path, "dc42"), TAV_ERR_DISC_REJECTED);
    }
    EXPECT_EQ(dir.temp_files(), 0u);
}

// Damaged and foreign files give a clear error and leave nothing behind.
TEST(Dc42Test, DamagedFiles)
{
    ScratchDir dir;
    const Bytes good = dc42_image(mfm_disc(9));
    auto with = [&](size_t at, uint8_t value) {
        Bytes b = good;
        b[at] = value;
        return b;
    };
    Dc42Layout no_size = mfm_disc(9);
    no_size.format = 0x20;
    Dc42Layout tags = gcr_disc(1);
    tags.tag_bytes = 2000000;
    tags.data_bytes = 512;
    const Bytes image = dc42_image(mfm_disc(9));
    struct Case {
        const char *name;
        Bytes file;
        int result;
    };
    const Case cases[] = {
        {"empty", {}, TAV_ERR_DISC_REJECTED},
        {"short header", Bytes(good.begin(), good.begin() + 83), TAV_ERR_DISC_REJECTED},
        {"encoding 4", with(80, 4), TAV_ERR_DISC_REJECTED},
        {"magic", with(83, 1), TAV_ERR_DISC_REJECTED},
        {"data cut short", Bytes(good.begin(), good.end() - 100), TAV_ERR_IMAGE_CORRUPT},
        {"no sector size", dc42_image(no_size), TAV_ERR_IMAGE_CORRUPT},
        {"tag ratio", dc42_image(tags), TAV_ERR_IMAGE_CORRUPT},
        {"fork cut short", wrapped(image, pattern(1, 100), 5, 200), TAV_ERR_IMAGE_CORRUPT},
        {"fork too long", wrapped(image, pattern(1, 100), 5, 40000), TAV_ERR_IMAGE_CORRUPT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("bad.dc42");
        write_file(path, c.file);
        DiscPtr d;
        EXPECT_EQ(open_disc(d, path, "dc42"), c.result);
        EXPECT_EQ(dir.temp_files(), 0u);
    }
    const std::string twiggy =
        std::string(TAV_SAMPLES_DIR) + "/dc42/LisaMandelbrot_twiggy_1132bytes.dc42";
    if (std::filesystem::exists(twiggy)) {
        DiscPtr d;
        EXPECT_EQ(open_disc(d, twiggy, "dc42"), TAV_ERR_DISC_REJECTED);
    }
}

// A created disc closed unchanged leaves an empty file, which open rejects.
TEST(Dc42Test, CreatedDiscLeavesEmptyFile)
{
    ScratchDir dir;
    const std::string path = dir.file("new.dc42");
    EXPECT_TRUE(created_unchanged(path, "dc42").empty());
    DiscPtr again;
    EXPECT_EQ(open_disc(again, path, "dc42"), TAV_ERR_DISC_REJECTED);
}

// A disc whose sectors would not come back from a DiskCopy file is refused
// and the image stays as it was.
TEST(Dc42Test, UnsuitableDiscLeavesImageAlone)
{
    ScratchDir dir;
    const Bytes original = dc42_image(mfm_disc(9));
    TrackSpec mixed = regular_track(0, 0, 9, 512);
    mixed.sectors[3].length = 256;
    mixed.sectors[3].data = pattern(3, 256);
    TrackSpec three_sides = regular_track(0, 2, 9, 512);
    TrackSpec small = regular_track(0, 0, 16, 128);
    TrackSpec gcr = regular_track(0, 0, 12, 1024);
    gcr.mode = 0x12;
    for (const TrackSpec &t : {mixed, three_sides, small, gcr}) {
        const std::string path = dir.file("keep.dc42");
        expect_refused_import(dir, path, original, "dc42", {t});
    }
}

// The real images open and dump; the Lisa disc (whose boot sector is no
// Macintosh or PC one) loads whole, goes to DiskCopy, VORN and raw without a
// changed sector, and MAME's floptool reads a changed copy we wrote as we do.
TEST(Dc42Test, SampleImages)
{
    const std::string sony = std::string(TAV_SAMPLES_DIR) + "/dc42/LisaMandelbrot_sony.dc42";
    if (!std::filesystem::exists(sony)) GTEST_SKIP() << "no DiskCopy samples";
    const std::string tavid = tavtest::program_path("tavid");
    ScratchDir dir;
    if (std::filesystem::exists(tavid)) {
        const tavtest::ProgramResult r = tavtest::run_program(tavid, {"-type", "dc42", sony});
        EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    DiscView original;
    ASSERT_EQ(view_image(sony, "dc42", original), TAV_ERR_NONE);
    ASSERT_EQ(original.size(), 80u);
    const Bytes sample = read_file(sony);
    const Bytes data(sample.begin() + kHeader, sample.begin() + kHeader + 409600);
    EXPECT_EQ(raw_of(original), data);

    StorePtr s;
    ASSERT_EQ(open_export(sony, "dc42", s), TAV_ERR_NONE);
    const std::string ours = dir.file("ours.dc42");
    ASSERT_EQ(write_image(ours, "dc42", s.get()), TAV_ERR_NONE);
    EXPECT_EQ(read_file(ours), sample);
    expect_vorn_round_trip(dir, s.get(), original);
    s.reset();
    // Its sectors carry 12 tag bytes each, which a raw image cannot hold:
    // the conversion is refused and writes nothing.
    {
        const std::string tavconv = tavtest::program_path("tavconv");
        if (std::filesystem::exists(tavconv)) {
            const std::string raw = dir.file("ours.raw");
            const tavtest::ProgramResult r =
                tavtest::run_program(tavconv, {"-itype", "dc42", "-otype", "raw", sony, raw});
            EXPECT_EQ(r.exit_code, 1) << r.err;
            EXPECT_NE(r.err.find("behind its data"), std::string::npos) << r.err;
            EXPECT_FALSE(std::filesystem::exists(raw));
        }
    }

    TAVTEST_REQUIRE_TOOLS("floptool");
    // Change one sector of the copy, and let floptool read it.
    {
        DiscPtr d;
        ASSERT_EQ(open_disc(d, ours, "dc42"), TAV_ERR_NONE);
        DiscGeometry g = mac_geometry();
        const Bytes fresh = pattern(4242, 512);
        ASSERT_EQ(tav_write_sector(d.get(), &g, fresh.data(), 40, 0, 3), TAV_ERR_NONE);
        ASSERT_EQ(close_disc(d), TAV_ERR_NONE);
    }
    DiscView changed;
    ASSERT_EQ(view_image(ours, "dc42", changed), TAV_ERR_NONE);
    EXPECT_NE(raw_of(changed), data);
    const std::string back = dir.file("floptool.img");
    const tavtest::ProgramResult r =
        tavtest::run_tool("floptool", {"flopconvert", "dc42", "apple_gcr", ours, back});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(back), raw_of(changed));
    EXPECT_EQ(dir.temp_files(), 0u);
}
