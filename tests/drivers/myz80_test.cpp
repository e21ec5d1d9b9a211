// The MYZ80 driver: a 256-byte header of 0xE5, then 64 cylinders of 128
// sectors of 1024 bytes, with a fixed geometry and fixed CP/M parameters.
#include <gtest/gtest.h>

#include "direct_support.h"
#include "tavrin/driver.h"
#include "tavrin/store.h"

using namespace tavrin;

using namespace direct_test;

namespace {

constexpr uint32_t HEADER = 256;
constexpr uint16_t Z = 1024;
// One cylinder takes 128 * 1024 = 131072 bytes.
constexpr uint32_t TRACK = 128u * Z;

// Cylinder 1 sector 0 lies at 256 + 131072 = 131328. There is no head parameter, because the head
// has no part in the position, and a sector of 128 or more simply runs on into the next cylinder.
uint32_t offset_of(uint32_t cylinder, uint32_t sector) { return HEADER + (cylinder * 128 + sector) * Z; }

DiscGeometry fixed_geometry()
{
    // Sectors are numbered from 0, so 0 to 127 are valid. The format gap of 82 comes back as 0x52
    // in the exported track headers.
    return tavtest::disc_geometry({.cylinders = 64, .heads = 1, .sectors = 128, .secbase = 0,
                                   .secsize = Z, .datarate = RATE_ED, .rwgap = 42, .fmtgap = 82});
}

// The driver's result is passed on unchecked, so tests can use this for formats that must succeed
// and for those that must be refused.
int format(Disc &d, const DiscGeometry &g, uint16_t cylinder, uint8_t filler)
{
    return TAV_SLOT(d.inst, format_track)->format_track(d.inst, &g, cylinder, 0, nullptr, filler);
}

TEST(Myz80, OpenAcceptsOnlyAFullHeaderOfE5)
{
    struct Case {
        const char *what;
        Bytes file;
        int expected;
    };
    // The wrong byte sits well inside the header, so a check of the first few bytes alone would
    // miss it.
    Bytes one_off(HEADER, 0xE5);
    one_off[200] = 0xE4;
    // The 3000 bytes after the header are not a whole number of sectors, and one of them differs
    // from 0xE5. Neither may matter to the open.
    Bytes with_data(HEADER + 3000, 0xE5);
    with_data[HEADER + 10] = 0x42;
    const Case cases[] = {
        {"header only", Bytes(HEADER, 0xE5), 0},
        {"header and data", with_data, 0},
        {"short header", Bytes(HEADER - 1, 0xE5), TAV_ERR_DISC_REJECTED},
        {"empty", Bytes(), TAV_ERR_DISC_REJECTED},
        {"one header byte differs", one_off, TAV_ERR_DISC_REJECTED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_file(dir.file("m.dsk"), c.file);
        Disc d;
        EXPECT_EQ(d.open(dir.file("m.dsk"), "myz80"), c.expected);
    }
}

TEST(Myz80, AHeaderOnlyImageReadsAsAnEmptyDiscWithFixedParameters)
{
    TempDir dir;
    write_file(dir.file("m.dsk"), Bytes(HEADER, 0xE5));
    Disc d;
    // The driver name is given in capitals here and in small letters elsewhere; both must find the
    // driver.
    ASSERT_EQ(d.open(dir.file("m.dsk"), "MYZ80"), 0);

    DiscGeometry g{};
    ASSERT_EQ(tav_get_geometry(d.inst, &g), 0);
    DiscGeometry want = fixed_geometry();
    // The whole struct is compared, so a field the driver sets beyond the expected ones fails the
    // test too.
    EXPECT_EQ(memcmp(&g, &want, sizeof g), 0);

    // The buffer starts as zeros, so the 0xE5 must have been put there by the read, although the
    // file ends after its header.
    Bytes buf(Z, 0);
    for (uint16_t c : {0, 17, 63})
        for (uint16_t s : {0, 127}) {
            ASSERT_EQ(tav_read_sector(d.inst, &g, buf.data(), c, 0, s), 0);
            EXPECT_EQ(buf, Bytes(Z, 0xE5));
        }

    // The values fit together: BSH 5 gives blocks of 128 << 5 = 4096 bytes, and 2048 of them (DSM
    // 2047) make 8 MiB, which is 64 * 128 * 1024. The 1024 directory entries (DRM 1023) of 32
    // bytes fill 8 blocks, hence the eight bits of AL0. CKS 0x8000 needs the cast because it does
    // not fit a positive int16_t.
    const std::pair<const char *, int16_t> options[] = {
        {"FS:CP/M:BSH", 5},   {"FS:CP/M:BLM", 31},  {"FS:CP/M:EXM", 1},
        {"FS:CP/M:DSM", 2047}, {"FS:CP/M:DRM", 1023}, {"FS:CP/M:AL0", 255},
        {"FS:CP/M:AL1", 0},   {"FS:CP/M:CKS", (int16_t)0x8000}, {"FS:CP/M:OFF", 0},
    };
    for (const auto &[name, value] : options) {
        int16_t v = 0;
        EXPECT_EQ(tav_option_get(d.inst, name, &v), 0) << name;
        EXPECT_EQ(v, value) << name;
    }

    const DriverClass *cls = TAV_SLOT(d.inst, seek_track);
    EXPECT_EQ(cls->seek_track(d.inst, &g, 63, 0), 0);
    EXPECT_EQ(cls->seek_track(d.inst, &g, 64, 0), TAV_ERR_SEEK_FAIL);
}

TEST(Myz80, SectorsLieByCylinderAndSectorWhateverTheHead)
{
    TempDir dir;
    const std::string path = dir.file("m.dsk");
    DiscGeometry g = fixed_geometry();
    {
        Disc d;
        ASSERT_EQ(d.create(path, "myz80"), 0);
        ASSERT_EQ(d.close(), 0);
    }
    // Creating an image writes the header and nothing else; sectors are added as they are written.
    EXPECT_EQ(read_file(path), Bytes(HEADER, 0xE5));

    Bytes a = pattern(Z, 1, 0, 0), b = pattern(Z, 5, 1, 3);
    {
        Disc d;
        ASSERT_EQ(d.open(path, "myz80"), 0);
        ASSERT_EQ(tav_write_sector(d.inst, &g, a.data(), 1, 0, 0), 0);
        ASSERT_EQ(d.close(), 0);
    }
    Bytes file = read_file(path);
    // The file ends right after the written sector: 131328 + 1024 = 132352.
    ASSERT_EQ(file.size(), 132352u);
    // The skipped cylinder 0 must be filled with 0xE5, just as the header is.
    EXPECT_TRUE(all_equal(file, 0, offset_of(1, 0), 0xE5));
    EXPECT_EQ(slice(file, offset_of(1, 0), Z), a);

    {
        // Sector 128 of cylinder 0 is sector 0 of cylinder 1, and the head
        // does not move a sector.
        Disc d;
        ASSERT_EQ(d.open(path, "myz80"), 0);
        Bytes buf(Z);
        ASSERT_EQ(tav_read_sector(d.inst, &g, buf.data(), 0, 0, 128), 0);
        EXPECT_EQ(buf, a);
        // Written under head 1 and read back under head 0, the sector must be the same one.
        ASSERT_EQ(tav_write_sector(d.inst, &g, b.data(), 5, 1, 3), 0);
        ASSERT_EQ(tav_read_sector(d.inst, &g, buf.data(), 5, 0, 3), 0);
        EXPECT_EQ(buf, b);
        // A format fills the whole track of the cylinder.
        ASSERT_EQ(format(d, g, 6, 0x3C), 0);
        ASSERT_EQ(d.close(), 0);
    }
    file = read_file(path);
    // Cylinder 6 is the seventh, so formatting it extends the file to 256 + 7 * 131072 = 917760
    // bytes.
    ASSERT_EQ(file.size(), HEADER + 7 * TRACK);
    // Cylinder 5 sector 3 lies at 256 + (5 * 128 + 3) * 1024 = 658688. The number is written out
    // so that this check does not rest on offset_of.
    EXPECT_EQ(slice(file, 658688, Z), b);
    EXPECT_TRUE(all_equal(file, HEADER + 6 * TRACK, TRACK, 0x3C));
}

TEST(Myz80, AddressesBeyondTheFilesReachAreRefusedNotWrapped)
{
    // Cylinder 32768 lies 4 GiB further on: counted in 32 bits it would
    // land on the first sector of the disc.
    TempDir dir;
    const std::string path = dir.file("m.dsk");
    DiscGeometry g = fixed_geometry();
    Disc d;
    ASSERT_EQ(d.create(path, "myz80"), 0);
    // This is the sector a wrapped address would hit, so its content is compared again at the end.
    Bytes first = pattern(Z, 0, 0, 0);
    ASSERT_EQ(tav_write_sector(d.inst, &g, first.data(), 0, 0, 0), 0);

    Bytes other(Z, 0x11), buf(Z);
    // Write, read and format are each tried. The write and the format use 0x11, which would be
    // easy to see in the first sector.
    EXPECT_EQ(tav_write_sector(d.inst, &g, other.data(), 32768, 0, 0), TAV_ERR_BAD_PARAMETER);
    EXPECT_EQ(tav_read_sector(d.inst, &g, buf.data(), 32768, 0, 0), TAV_ERR_BAD_PARAMETER);
    EXPECT_EQ(format(d, g, 32768, 0x11), TAV_ERR_BAD_PARAMETER);
    ASSERT_EQ(d.close(), 0);
    Bytes file = read_file(path);
    // One sector after the header, 1280 bytes in all, shows that the refused calls did not extend
    // the file either.
    EXPECT_EQ(file.size(), HEADER + Z);
    EXPECT_EQ(slice(file, HEADER, Z), first);
}

TEST(Myz80, ExportOfAHeaderOnlyImageHoldsFillerTracksAndTheParameters)
{
    TempDir dir;
    write_file(dir.file("m.dsk"), Bytes(HEADER, 0xE5));
    Disc d;
    ASSERT_EQ(d.open(dir.file("m.dsk"), "myz80"), 0);
    Store s;
    // No geometry is passed, as the driver has its own fixed one.
    ASSERT_EQ(d.export_store(&s.store, nullptr), 0);

    DiscGeometry g{};
    ASSERT_EQ(vstore_get_geometry(s.store, &g), 0);
    EXPECT_EQ(g.cylinders, 64);
    EXPECT_EQ(g.sectors, 128);
    EXPECT_EQ(g.secsize, Z);
    CpmParams p{};
    ASSERT_EQ(vstore_get_dpb(s.store, &p), 0);
    EXPECT_EQ(p.spt, 128);
    EXPECT_EQ(p.bsh, 5);
    EXPECT_EQ(p.dsm, 2047);
    EXPECT_EQ(p.drm, 1023);
    EXPECT_EQ(p.al0, 0xFF);
    EXPECT_EQ(p.cks, 0x8000);
    // The physical sector is 128 << 3 = 1024 bytes, and the mask is 8 - 1 = 7.
    EXPECT_EQ(p.psh, 3);
    EXPECT_EQ(p.phm, 7);

    uint16_t cylinders = 0, heads = 0;
    ASSERT_EQ(vstore_track_extent(s.store, &cylinders, &heads), 0);
    EXPECT_EQ(cylinders, 64);
    EXPECT_EQ(heads, 1);
    // The first and last cylinders stand for the range. Neither exists in the file, yet both must
    // be in the store as full tracks.
    for (uint16_t c : {0, 63}) {
        TrackHeader *t = nullptr;
        ASSERT_EQ(vstore_get_track_header(s.store, &t, c, 0), 0);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->count, 128);
        EXPECT_EQ(t->rate, TRACK_RATE_ED);
        EXPECT_EQ(t->mode, TRACK_MODE_MFM);
        EXPECT_EQ(t->gap3, 0x52);
        EXPECT_EQ(t->filler, 0xE5);
        // Each sector is described by its filler without any data. Ids count from 0, and size code
        // 3 means 128 << 3 = 1024 bytes.
        for (uint16_t k = 0; k < t->count; ++k) {
            EXPECT_EQ(t->sectors[k].copies, 0);
            EXPECT_EQ(t->sectors[k].filler, 0xE5);
            EXPECT_EQ(t->sectors[k].id_sector, k);
            EXPECT_EQ(t->sectors[k].size_code, 3);
        }
        free(t);
    }
}

// Every stored sector goes to its place, and the image ends after the last
// sector that holds anything but 0xE5.  A disc with a sector MYZ80 has no
// place for (one side of 64 cylinders of 128 sectors of 1024 bytes) is
// refused before the image is touched.
TEST(Myz80, ImportPlacesEverySectorOrRefuses)
{
    TempDir dir;
    Bytes a = pattern(Z, 0, 0, 5), b = pattern(Z, 2, 0, 127);
    // The same tracks serve the import that must succeed and, further down, the ones that must be
    // refused. On cylinder 2, sector 127 is listed before sector 0, so placing sectors in stored
    // order would go wrong. Cylinder 3 holds nothing but 0xE5 and so must not lengthen the image.
    auto placeable = [&](BlockStore *store) {
        ASSERT_EQ(put_track(store, 0, 0, {{5, a, 0, Z}, {6, {}, 0xE5, Z}}), 0);
        ASSERT_EQ(put_track(store, 2, 0, {{127, b, 0, Z}, {0, {}, 0x21, Z}}), 0);
        ASSERT_EQ(put_track(store, 3, 0, {{0, {}, 0xE5, Z}, {1, {}, 0xE5, Z}}), 0);
    };
    const std::string path = dir.file("m.dsk");
    {
        Store src;
        ASSERT_EQ(vstore_create(&src.store, nullptr, VSTORE_TYPE_DSK2), 0);
        placeable(src.store);
        Disc d;
        ASSERT_EQ(d.create(path, "myz80"), 0);
        ASSERT_EQ(d.import_store(src.store, nullptr), 0);
        EXPECT_EQ(d.inst->dirty, 1);
        ASSERT_EQ(d.close(), 0);
    }
    // The last sector with other content is number 127 of cylinder 2, so the image ends at 256 +
    // 384 * 1024 = 393472 bytes, where cylinder 3 would begin.
    Bytes expected(offset_of(2, 127) + Z, 0xE5);
    std::copy(a.begin(), a.end(), expected.begin() + offset_of(0, 5));
    std::fill_n(expected.begin() + offset_of(2, 0), Z, 0x21);
    std::copy(b.begin(), b.end(), expected.begin() + offset_of(2, 127));
    EXPECT_EQ(read_file(path), expected);

    // Each row breaks one limit of the fixed layout. In the last one both sectors are valid alone
    // but claim the same place, so one would overwrite the other. The image already holds the
    // earlier result and must stay equal to it.
    expect_refused_tracks(
        {
            {"sector 128", 1, 0, {{128, pattern(Z, 1, 0, 128), 0, Z}}},
            {"a second side", 0, 1, {{0, pattern(Z, 0, 1, 0), 0, Z}}},
            {"cylinder 64", 64, 0, {{0, pattern(Z, 64, 0, 0), 0, Z}}},
            {"a 512-byte sector", 1, 0, {{0, pattern(512, 1, 0, 0), 0, 512}}},
            {"a number twice", 1, 0,
             {{0, pattern(Z, 1, 0, 0), 0, Z}, {0, pattern(Z, 1, 0, 1), 0, Z}}},
        },
        placeable, path, "myz80", path, expected, nullptr, "MYZ80");
}

TEST(Myz80, ExportAndImportCarryEverySector)
{
    TempDir dir;
    DiscGeometry g = fixed_geometry();
    Disc src;
    ASSERT_EQ(src.create(dir.file("a.dsk"), "myz80"), 0);
    // Steps of 7 and 9 give 10 cylinders with 15 sectors each. They reach cylinder 63 but stop at
    // sector 126, so the source image ends one sector before the full disc.
    for (uint16_t c = 0; c < 64; c += 7)
        for (uint16_t s = 0; s < 128; s += 9) {
            Bytes p = pattern(Z, c, 0, s);
            ASSERT_EQ(tav_write_sector(src.inst, &g, p.data(), c, 0, s), 0);
        }
    Store s;
    ASSERT_EQ(src.export_store(&s.store, nullptr), 0);
    ASSERT_EQ(src.close(), 0);

    // Into a longer image: what the store does not cover becomes 0xE5.
    Bytes old(HEADER + 70 * TRACK, 0xE5);
    // The header has to stay 0xE5 or the image would not open. Cylinder 0 is 0xE5 as well, and
    // from cylinder 1 on the old content is 0x77, past the 64 cylinders up to the 70th.
    std::fill(old.begin() + HEADER + TRACK, old.end(), 0x77);
    write_file(dir.file("b.dsk"), old);
    Disc dst;
    ASSERT_EQ(dst.open(dir.file("b.dsk"), "myz80"), 0);
    ASSERT_EQ(dst.import_store(s.store, nullptr), 0);
    ASSERT_EQ(dst.close(), 0);
    Bytes a = read_file(dir.file("a.dsk")), b = read_file(dir.file("b.dsk"));
    // The import does not shorten the image: it keeps its 70 cylinders, and the part beyond the
    // source's end is cleared to 0xE5.
    ASSERT_EQ(b.size(), old.size());
    EXPECT_EQ(slice(b, 0, a.size()), a);
    EXPECT_TRUE(all_equal(b, a.size(), b.size() - a.size(), 0xE5));
}

} // namespace
