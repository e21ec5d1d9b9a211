// The YAZE YDSK driver: a 128-byte header whose CP/M parameter block gives
// the layout of the tracks that follow it.
#include <gtest/gtest.h>

#include "direct_support.h"
#include "run_program.h"
#include "tavrin/core/bytes.h"
#include "tavrin/driver.h"
#include "tavrin/store.h"

using namespace tavrin;

using namespace direct_test;

namespace {

// Data offsets in these tests are counted from the end of the header: a sector starts at HEADER +
// track * track bytes + zero-based sector * sector size.
constexpr size_t HEADER = 128;

// The defaults describe the image the driver creates: 128 records of 128 bytes per track and
// version 0. A test that compares with header(Params{}) therefore depends on them, so changing a
// default changes what a new file is expected to hold.
struct Params {
    // Counts 128-byte records per track, not sectors. With psh 2 a sector takes four records, so
    // 36 records make 9 sectors.
    uint16_t spt = 128;
    uint8_t bsh = 0, blm = 0, exm = 0;
    uint16_t dsm = 0, drm = 0;
    uint8_t al0 = 0, al1 = 0;
    uint16_t cks = 0, off = 0;
    // The sector size is 128 << psh, so 2 means 512 bytes and 3 means 1024.
    uint8_t psh = 0, phm = 0;
    // Stays 0 in an image that is only created or written by sector; formatting to a new layout
    // and importing a store both leave 1 here.
    uint8_t version = 0;
};

// A header laid out byte by byte as the format defines it.
Bytes header(const Params &p)
{
    // Bytes the code below does not set stay zero, so comparing a whole header also checks that
    // the driver leaves nothing in the unused places.
    Bytes h(HEADER, 0);
    // Ten characters without the terminating null; they are the signature that opening checks.
    memcpy(h.data(), "<CPM_Disk>", 10);
    h[16] = p.version;
    vstore_put_le16(p.spt, &h[32]);
    h[34] = p.bsh;
    h[35] = p.blm;
    h[36] = p.exm;
    // This and the 16-bit fields after it sit at odd offsets, so they are stored byte by byte, low
    // byte first: 355 becomes 0x63 at 37 and 0x01 at 38.
    vstore_put_le16(p.dsm, &h[37]);
    vstore_put_le16(p.drm, &h[39]);
    h[41] = p.al0;
    h[42] = p.al1;
    vstore_put_le16(p.cks, &h[43]);
    vstore_put_le16(p.off, &h[45]);
    h[47] = p.psh;
    h[48] = p.phm;
    return h;
}

// The 720K-style header of the worked example: 9 sectors of 512 bytes.
Params example()
{
    // 36 records make a track of 4608 bytes, and bsh 4 makes blocks of 128 << 4 = 2048 bytes. The
    // 356 blocks numbered 0 to 355 follow two reserved tracks, which takes 161 tracks in all.
    Params p;
    p.spt = 36;
    p.psh = 2;
    p.phm = 3;
    p.bsh = 4;
    p.blm = 15;
    p.dsm = 355;
    p.drm = 127;
    p.al0 = 0xC0;
    p.off = 2;
    return p;
}

// Appends data_bytes copies of fill to the header. With the default of 0 the file is a bare
// header, which is still a valid image whose sectors read as unwritten.
Bytes image(const Params &p, size_t data_bytes = 0, uint8_t fill = 0xE5)
{
    Bytes b = header(p);
    b.resize(HEADER + data_bytes, fill);
    return b;
}

// Calls the driver's own format_track entry through its slot, so the tests compare the code that
// the driver itself returns. The geometry is the caller's and may differ from the header's, which
// is what makes the driver change its layout.
int format(Disc &d, const DiscGeometry &g, uint16_t c, uint16_t h, uint8_t filler)
{
    return TAV_SLOT(d.inst, format_track)->format_track(d.inst, &g, c, h, nullptr, filler);
}

// Opening checks the length and the signature only. Bad parameters are reported later, when a
// geometry or an export is asked for.
TEST(Ydsk, OpenAcceptsTheSignatureWhateverFollowsIt)
{
    struct Case {
        const char *what;
        Bytes file;
        int expected;
    };
    Bytes odd = header(Params{});
    // Fills everything after the ten signature bytes, so every parameter is nonsense and the file
    // must still open.
    std::fill(odd.begin() + 10, odd.end(), 0xAB);
    Bytes wrong = header(Params{});
    // Index 9 is the closing '>' of the signature, so this catches a comparison that stops one
    // byte short.
    wrong[9] = '!';
    const Case cases[] = {
        {"plain header", header(Params{}), 0},
        {"junk after the signature", odd, 0},
        {"127 bytes", slice(header(Params{}), 0, 127), TAV_ERR_DISC_REJECTED},
        {"tenth byte differs", wrong, TAV_ERR_DISC_REJECTED},
        {"empty", Bytes(), TAV_ERR_DISC_REJECTED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_file(dir.file("y.dsk"), c.file);
        Disc d;
        EXPECT_EQ(d.open(dir.file("y.dsk"), "ydsk"), c.expected);
        // Detection picks the driver by its signature, before raw.
        if (c.expected == 0) {
            // The null driver name asks for detection, while d still has the same file open.
            Disc any;
            ASSERT_EQ(any.open(dir.file("y.dsk"), nullptr), 0);
            EXPECT_STREQ(tav_driver_name(any.inst), "ydsk");
        }
    }
}

// Creates an image, checks the header on disc, then writes one sector far beyond the end to see
// how the gap is filled.
TEST(Ydsk, ANewImageIsAHeaderAndGrowsWithE5)
{
    TempDir dir;
    const std::string path = dir.file("y.dsk");
    Params created;
    {
        Disc d;
        // The driver name is given in capitals here and in small letters elsewhere; both must find
        // the driver.
        ASSERT_EQ(d.create(path, "YDSK"), 0);
        DiscGeometry g{};
        ASSERT_EQ(tav_get_geometry(d.inst, &g), 0);
        // No track exists yet, so the count is 0, while the sector count and size already come
        // from the default header.
        EXPECT_EQ(g.cylinders, 0);
        EXPECT_EQ(g.heads, 1);
        EXPECT_EQ(g.sectors, 128);
        EXPECT_EQ(g.secsize, 128);
        EXPECT_EQ(g.datarate, RATE_ED);
        ASSERT_EQ(d.close(), 0);
    }
    EXPECT_EQ(read_file(path), header(created));

    DiscGeometry g = geometry(SIDES_ALT, 10, 1, 128, 0, 128);
    Bytes p = pattern(128, 2, 0, 7);
    {
        Disc d;
        ASSERT_EQ(d.open(path, "ydsk"), 0);
        ASSERT_EQ(tav_write_sector(d.inst, &g, p.data(), 2, 0, 7), 0);
        ASSERT_EQ(d.close(), 0);
    }
    // The sector is number 2 * 128 + 7 = 263 in the image, so 263 * 128 = 33664 bytes of 0xE5 come
    // before it. The file ends right after the sector and is not filled up to a whole track.
    Bytes expected = image(created, (2 * 128 + 7) * 128);
    expected.insert(expected.end(), p.begin(), p.end());
    EXPECT_EQ(read_file(path), expected);
}

TEST(Ydsk, TheHeaderGivesGeometryAndPlacesEverySector)
{
    TempDir dir;
    const std::string path = dir.file("y.dsk");
    // Only the header is written, so the geometry checked below can come from nothing but the
    // parameters.
    write_file(path, image(example()));
    Disc d;
    ASSERT_EQ(d.open(path, "ydsk"), 0);
    DiscGeometry g{};
    ASSERT_EQ(tav_get_geometry(d.inst, &g), 0);
    EXPECT_EQ(g.sectors, 9);
    EXPECT_EQ(g.secsize, 512);
    EXPECT_EQ(g.cylinders, 161);  // (2 * 4608 + 356 * 2048) / 4608, rounded up
    EXPECT_EQ(g.heads, 1);
    EXPECT_EQ(g.secbase, 0);

    // Sector 5 of cylinder 3 at 128 + 3 * 4608 + 5 * 512; with a caller
    // geometry of two heads cylinder 1 head 1 is track 3.
    Bytes a = pattern(512, 3, 0, 5), b = pattern(512, 1, 1, 2);
    ASSERT_EQ(tav_write_sector(d.inst, &g, a.data(), 3, 0, 5), 0);
    // This geometry numbers sectors from 1 while g numbers them from 0, so sector 3 here is sector
    // 2 in the read through g that follows.
    DiscGeometry two = geometry(SIDES_ALT, 80, 2, 9, 1, 512);
    ASSERT_EQ(tav_write_sector(d.inst, &two, b.data(), 1, 1, 3), 0);
    Bytes buf(512);
    ASSERT_EQ(tav_read_sector(d.inst, &g, buf.data(), 3, 0, 2), 0);
    EXPECT_EQ(buf, b);
    // Under extended surface side 1's numbers continue after side 0's;
    // a sidedness beyond the four known ones is refused.
    DiscGeometry ext = two;
    ext.sidedness = SIDES_EXTSURFACE;
    // Side 0 has numbers 1 to 9 and side 1 has 10 to 18, so 12 is the third sector of side 1, the
    // one that holds b.
    ASSERT_EQ(tav_read_sector(d.inst, &ext, buf.data(), 1, 1, 1 + 9 + 2), 0);
    EXPECT_EQ(buf, b);
    ext.sidedness = 4;
    EXPECT_EQ(tav_read_sector(d.inst, &ext, buf.data(), 1, 1, 3), TAV_ERR_BAD_PARAMETER);
    // Past the end of the file sectors read as unwritten.
    ASSERT_EQ(tav_read_sector(d.inst, &g, buf.data(), 160, 0, 8), 0);
    EXPECT_EQ(buf, Bytes(512, 0xE5));
    ASSERT_EQ(d.close(), 0);
    Bytes file = read_file(path);
    // 16512 is 128 + 3 * 4608 + 5 * 512.
    EXPECT_EQ(slice(file, 16512, 512), a);
    // The file ends with the highest sector written; the read on cylinder 160 must not have made
    // it longer.
    EXPECT_EQ(file.size(), 16512u + 512);
}

// Options work on the header held in memory. Setting one changes what a later get returns at once,
// and the close carries it to the file.
TEST(Ydsk, OptionsReadAndWriteTheHeader)
{
    TempDir dir;
    const std::string path = dir.file("y.dsk");
    write_file(path, image(example(), 4608));
    {
        Disc d;
        ASSERT_EQ(d.open(path, "ydsk"), 0);
        // The order matters: entry i must be the name that enumeration gives for index i, and
        // values below runs in parallel. An option added to the driver also moves the end index
        // checked after the loop.
        const char *names[] = {"FS:CP/M:BSH", "FS:CP/M:BLM", "FS:CP/M:EXM",
                               "FS:CP/M:DSM", "FS:CP/M:DRM", "FS:CP/M:AL0",
                               "FS:CP/M:AL1", "FS:CP/M:CKS", "FS:CP/M:OFF"};
        const int16_t values[] = {4, 15, 0, 355, 127, 0xC0, 0, 0, 2};
        for (int i = 0; i < 9; ++i) {
            const char *name = nullptr;
            ASSERT_EQ(tav_option_enum(d.inst, i, &name), 0);
            EXPECT_STREQ(name, names[i]);
            int16_t v = -1;
            ASSERT_EQ(tav_option_get(d.inst, names[i], &v), 0);
            EXPECT_EQ(v, values[i]) << names[i];
        }
        const char *name = nullptr;
        EXPECT_EQ(tav_option_enum(d.inst, 9, &name), TAV_ERR_FEATURE_NOT_AVAILABLE);
        int16_t v = 0;
        // Option names are matched by case, unlike the driver name in create.
        EXPECT_EQ(tav_option_get(d.inst, "fs:cp/m:dsm", &v), TAV_ERR_FEATURE_NOT_AVAILABLE);

        ASSERT_EQ(tav_option_set(d.inst, "FS:CP/M:DSM", 0x1234), 0);
        // The field is one byte wide, so 0x1FF is cut to its low eight bits and 0xFF is found in
        // the file.
        ASSERT_EQ(tav_option_set(d.inst, "FS:CP/M:AL0", 0x1FF), 0);
        ASSERT_EQ(tav_option_get(d.inst, "FS:CP/M:DSM", &v), 0);
        EXPECT_EQ(v, 0x1234);
        // Until the close the file keeps the old header.
        EXPECT_EQ(read_file(path)[37], 355 & 0xFF);
        ASSERT_EQ(d.close(), 0);
    }
    Bytes file = read_file(path);
    EXPECT_EQ(file[37], 0x34);
    EXPECT_EQ(file[38], 0x12);
    EXPECT_EQ(file[41], 0xFF);
    // The close rewrites the header in place and leaves the length of the data as it was.
    EXPECT_EQ(file.size(), HEADER + 4608);
}

TEST(Ydsk, FormattingAdaptsTheLayoutToTheGeometry)
{
    TempDir dir;
    const std::string path = dir.file("y.dsk");
    DiscGeometry g = geometry(SIDES_ALT, 80, 1, 9, 1, 512);
    {
        Disc d;
        ASSERT_EQ(d.create(path, "ydsk"), 0);
        // Formats cylinder 1 of an image that has no tracks and still has the 128 x 128 layout.
        // The driver must take over 9 x 512 before it places the track.
        ASSERT_EQ(format(d, g, 1, 0, 0xF6), 0);
        DiscGeometry now{};
        ASSERT_EQ(tav_get_geometry(d.inst, &now), 0);
        EXPECT_EQ(now.sectors, 9);
        EXPECT_EQ(now.secsize, 512);
        ASSERT_EQ(d.close(), 0);
    }
    Bytes file = read_file(path);
    // Two tracks, though only the second was formatted: cylinder 0 is filled with 0xE5 so that
    // cylinder 1 lands at its proper offset.
    ASSERT_EQ(file.size(), HEADER + 2 * 4608);
    EXPECT_EQ(file[16], 1);                           // version
    // 9 sectors of 512 bytes are 4608 bytes, or 36 records of 128.
    EXPECT_EQ(vstore_get_le16(&file[32]), 36);        // SPT
    EXPECT_EQ(file[47], 2);                           // PSH
    EXPECT_TRUE(all_equal(file, HEADER, 4608, 0xE5));
    EXPECT_TRUE(all_equal(file, HEADER + 4608, 4608, 0xF6));

    // A layout the header cannot express is refused and changes nothing.
    Disc d;
    ASSERT_EQ(d.open(path, "ydsk"), 0);
    // 600 sectors of 16384 bytes are 76800 records per track, more than the 16-bit SPT field can
    // hold.
    DiscGeometry huge = geometry(SIDES_ALT, 1, 1, 600, 0, 16384);
    EXPECT_EQ(format(d, huge, 0, 0, 0), TAV_ERR_BAD_PARAMETER);
    ASSERT_EQ(d.close(), 0);
    EXPECT_EQ(read_file(path), file);
}

// Each header carries a good signature, so the open succeeds, and both the geometry and the export
// must then fail with the same code.
TEST(Ydsk, DamagedHeadersGiveClearErrors)
{
    struct Case {
        const char *what;
        Params p;
    };
    Params psh;
    psh.psh = 200;
    Params spt;
    spt.spt = 2;
    // Two records are 256 bytes while psh 2 asks for 512-byte sectors, so 2 >> 2 leaves no sector
    // on a track.
    spt.psh = 2;  // fewer records than one sector
    Params bsh = example();
    bsh.bsh = 250;
    Params many = example();
    many.spt = 4;
    many.psh = 0;
    many.bsh = 16;
    // 65536 blocks of 128 << 16 bytes are 2^39 bytes. Divided by tracks of 4 * 128 = 512 bytes
    // that is 2^30 tracks, and the total does not fit in 32 bits either.
    many.dsm = 65535;  // far more than 65535 tracks
    const Case cases[] = {{"sector shift", psh}, {"no sectors per track", spt},
                          {"block shift", bsh}, {"too many tracks", many}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_file(dir.file("y.dsk"), image(c.p, 2048, 0x33));
        Disc d;
        ASSERT_EQ(d.open(dir.file("y.dsk"), "ydsk"), 0);
        DiscGeometry g{};
        EXPECT_EQ(tav_get_geometry(d.inst, &g), TAV_ERR_IMAGE_CORRUPT);
        Store s;
        EXPECT_EQ(d.export_store(&s.store, nullptr), TAV_ERR_IMAGE_CORRUPT);
        // A failed export must leave the caller without a store.
        EXPECT_EQ(s.store, nullptr);
    }
}

// Runs the same image twice, with and without directory entries. A drm of 0 means the header
// describes no CP/M file system, so the export leaves the parameter block out of the store.
TEST(Ydsk, ExportHoldsOneTrackPerCylinderAndTheParameters)
{
    TempDir dir;
    Params with = example();
    Params without = example();
    without.drm = 0;
    for (const Params &p : {with, without}) {
        SCOPED_TRACE(p.drm);
        write_file(dir.file("y.dsk"), image(p, 4608 + 100, 0x5A));
        Disc d;
        ASSERT_EQ(d.open(dir.file("y.dsk"), "ydsk"), 0);
        Store s;
        ASSERT_EQ(d.export_store(&s.store, nullptr), 0);
        uint16_t cylinders = 0, heads = 0;
        ASSERT_EQ(vstore_track_extent(s.store, &cylinders, &heads), 0);
        // The extent follows the header, not the file, which holds little more than one track.
        EXPECT_EQ(cylinders, 161);
        EXPECT_EQ(heads, 1);
        CpmParams dpb{};
        if (p.drm) {
            ASSERT_EQ(vstore_get_dpb(s.store, &dpb), 0);
            EXPECT_EQ(dpb.spt, 36);
            EXPECT_EQ(dpb.dsm, 355);
            EXPECT_EQ(dpb.drm, 127);
            EXPECT_EQ(dpb.off, 2);
            EXPECT_EQ(dpb.psh, 2);
            EXPECT_EQ(dpb.phm, 3);
        } else {
            ASSERT_EQ(vstore_get_dpb(s.store, &dpb), 0);
            // The call succeeds even when the store has no block, so a caller has to look at spt
            // to tell the two cases apart.
            EXPECT_EQ(dpb.spt, 0);  // no block
        }
        TrackHeader *t = nullptr;
        ASSERT_EQ(vstore_get_track_header(s.store, &t, 1, 0), 0);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->count, 9);
        EXPECT_EQ(t->rate, TRACK_RATE_ED);
        EXPECT_EQ(t->gap3, 0x52);
        EXPECT_EQ(t->sectors[0].size_code, 2);
        // The file ends 100 bytes into cylinder 1: the rest reads as 0xE5.
        Bytes first = stored_data(s.store, t->sectors[0]);
        // The sector that straddles the end of the file is stored in full: 100 bytes from the file
        // and 412 of 0xE5.
        ASSERT_EQ(first.size(), 512u);
        EXPECT_TRUE(all_equal(first, 0, 100, 0x5A));
        EXPECT_TRUE(all_equal(first, 100, 412, 0xE5));
        // This sector lies wholly past the end, so it is stored with no data copy, only the filler
        // byte.
        EXPECT_EQ(t->sectors[1].copies, 0);
        EXPECT_EQ(t->sectors[1].filler, 0xE5);
        // The track header is handed over to the caller, who releases it with free.
        free(t);
    }
}

// Checks two sources for the layout: the store's parameter block, which is copied as it stands,
// and, when there is none, the tracks themselves.
TEST(Ydsk, ImportTakesTheHeaderFromTheStore)
{
    TempDir dir;
    // With a parameter block: exactly its twelve values.
    {
        Store src;
        ASSERT_EQ(vstore_create(&src.store, nullptr, VSTORE_TYPE_DSK2), 0);
        CpmParams dpb{};
        dpb.spt = 72; dpb.bsh = 4; dpb.blm = 15; dpb.exm = 1; dpb.dsm = 710; dpb.drm = 255;
        dpb.al0 = 0xF0; dpb.al1 = 0x01; dpb.cks = 64; dpb.off = 1; dpb.psh = 2; dpb.phm = 3;
        ASSERT_EQ(vstore_put_dpb(src.store, &dpb), 0);
        Bytes a = pattern(512, 1, 0, 17);
        // The entries give number, data, filler and length. Sector 0 has no data, only the filler
        // 0x01.
        ASSERT_EQ(put_track(src.store, 1, 0, {{0, {}, 0x01}, {17, a}}), 0);
        const std::string path = dir.file("a.dsk");
        Disc d;
        ASSERT_EQ(d.create(path, "ydsk"), 0);
        ASSERT_EQ(d.import_store(src.store, nullptr), 0);
        ASSERT_EQ(d.close(), 0);
        Bytes file = read_file(path);
        Params want;
        want.spt = 72; want.bsh = 4; want.blm = 15; want.exm = 1; want.dsm = 710; want.drm = 255;
        want.al0 = 0xF0; want.al1 = 0x01; want.cks = 64; want.off = 1; want.psh = 2; want.phm = 3;
        // The import sets the version to 1, although the image was created with 0.
        want.version = 1;
        EXPECT_EQ(slice(file, 0, HEADER), header(want));
        // spt 72 with psh 2 gives 18 sectors per track, so sector 17 of cylinder 1 starts 35
        // sectors after the header.
        EXPECT_EQ(slice(file, HEADER + 18 * 512 + 17 * 512, 512), a);
    }
    // Without parameter and geometry blocks: the largest track's layout.
    {
        Store src;
        ASSERT_EQ(vstore_create(&src.store, nullptr, VSTORE_TYPE_DSK2), 0);
        Bytes a = pattern(256, 0, 0, 3), b = pattern(256, 2, 0, 0);
        ASSERT_EQ(put_track(src.store, 0, 0, {{1, {}, 0x10, 256}, {3, a, 0, 256}}), 0);
        // This track has five sectors and the other only two, so it decides the layout: 5 * 256 /
        // 128 = 10 records and a shift of 1.
        ASSERT_EQ(put_track(src.store, 2, 0, {{0, b, 0, 256}, {1, {}, 0, 256}, {2, {}, 0, 256},
                                              {3, {}, 0, 256}, {4, {}, 0, 256}}),
                  0);
        const std::string path = dir.file("b.dsk");
        Disc d;
        ASSERT_EQ(d.create(path, "ydsk"), 0);
        ASSERT_EQ(d.import_store(src.store, nullptr), 0);
        DiscGeometry g{};
        ASSERT_EQ(tav_get_geometry(d.inst, &g), 0);
        EXPECT_EQ(g.sectors, 5);
        EXPECT_EQ(g.secsize, 256);
        ASSERT_EQ(d.close(), 0);
        Bytes file = read_file(path);
        EXPECT_EQ(vstore_get_le16(&file[32]), 10);
        EXPECT_EQ(file[47], 1);
        // Sector 1 lies one sector into cylinder 0 although it is the lowest number there. The
        // first sector number is taken over the whole store, and cylinder 2 has a sector 0.
        EXPECT_TRUE(all_equal(file, HEADER + 256, 256, 0x10));
        EXPECT_EQ(slice(file, HEADER + 3 * 256, 256), a);
        EXPECT_EQ(slice(file, HEADER + 2 * 5 * 256, 256), b);
    }
}

TEST(Ydsk, ImportWithoutAGeometryKeepsBothSidesAndWholeTracks)
{
    TempDir dir;
    Store src;
    ASSERT_EQ(vstore_create(&src.store, nullptr, VSTORE_TYPE_DSK2), 0);
    Bytes a = pattern(512, 0, 0, 1), b = pattern(512, 0, 1, 1), c = pattern(512, 1, 0, 1);
    // Each track has one sector of data and one with a filler of its own, 1, 2 or 3, so a track in
    // the wrong place shows up in both halves.
    ASSERT_EQ(put_track(src.store, 0, 0, {{1, a}, {2, {}, 1}}), 0);
    ASSERT_EQ(put_track(src.store, 0, 1, {{1, b}, {2, {}, 2}}), 0);
    ASSERT_EQ(put_track(src.store, 1, 0, {{1, c}, {2, {}, 3}}), 0);
    const std::string path = dir.file("y.dsk");
    Disc d;
    ASSERT_EQ(d.create(path, "ydsk"), 0);
    ASSERT_EQ(d.import_store(src.store, nullptr), 0);
    ASSERT_EQ(d.close(), 0);
    // Layout 2 x 512 per track, the store's first sector number at the
    // start of each track; side 1 of cylinder 0 is the second track.
    Bytes file = read_file(path);
    // Cylinder 1 has no side 1 in the store, so the file ends after the third track, cylinder 1
    // head 0.
    ASSERT_EQ(file.size(), HEADER + 3 * 1024);
    EXPECT_EQ(slice(file, HEADER, 512), a);
    EXPECT_TRUE(all_equal(file, HEADER + 512, 512, 1));
    EXPECT_EQ(slice(file, HEADER + 1024, 512), b);
    EXPECT_TRUE(all_equal(file, HEADER + 1536, 512, 2));
    EXPECT_EQ(slice(file, HEADER + 2048, 512), c);
    EXPECT_TRUE(all_equal(file, HEADER + 2560, 512, 3));
}

TEST(Ydsk, AnImportWhoseParametersGiveNoLayoutLeavesTheImageAlone)
{
    TempDir dir;
    const std::string path = dir.file("y.dsk");
    Bytes original = image(example(), 4608, 0x42);
    write_file(path, original);
    Store src;
    ASSERT_EQ(vstore_create(&src.store, nullptr, VSTORE_TYPE_DSK2), 0);
    CpmParams dpb{};
    // psh 12 is what breaks the layout: 36 >> 12 leaves no sectors on a track. The other values
    // would pass, and drm is not 0, so the block counts as present.
    dpb.spt = 36; dpb.dsm = 100; dpb.drm = 63; dpb.bsh = 4; dpb.psh = 12;
    ASSERT_EQ(vstore_put_dpb(src.store, &dpb), 0);
    ASSERT_EQ(put_track(src.store, 0, 0, {{0, pattern(512, 0, 0, 0)}}), 0);
    Disc d;
    ASSERT_EQ(d.open(path, "ydsk"), 0);
    EXPECT_EQ(d.import_store(src.store, nullptr), TAV_ERR_IMAGE_CORRUPT);
    // The close must succeed and must not write the refused parameters.
    ASSERT_EQ(d.close(), 0);
    EXPECT_EQ(read_file(path), original);
}

// A MYZ80 hard disc keeps its parameter block (16K tracks of 1024-byte
// sectors) while its store holds tracks of 128 sectors: the image keeps
// every byte of the disc in logical order, each stored track taking the
// room of eight of its own.
TEST(Ydsk, ATrackLongerThanTheHeadersKeepsEveryByteInLogicalOrder)
{
    TempDir dir;
    const std::string myz80 = dir.file("hd.myz80");
    Bytes disc;
    for (uint16_t c = 0; c < 64; ++c)
        for (uint16_t k = 0; k < 128; ++k) {
            const Bytes b = pattern(1024, c, 0, k);
            disc.insert(disc.end(), b.begin(), b.end());
        }
    // A MYZ80 file has 256 bytes before its data, here all 0xE5; the disc that follows is 64 * 128
    // * 1024 bytes, or 8 MiB.
    Bytes file(256, 0xE5);
    file.insert(file.end(), disc.begin(), disc.end());
    write_file(myz80, file);

    Store s;
    ASSERT_EQ(open_export(myz80, "myz80", s), 0);
    const std::string path = dir.file("hd.ydsk");
    Disc d;
    ASSERT_EQ(d.create(path, "ydsk"), 0);
    ASSERT_EQ(d.import_store(s.store, nullptr), 0);
    ASSERT_EQ(d.close(), 0);
    const Bytes out = read_file(path);
    Params want;   // MYZ80's own parameters
    // 128 records are 16 sectors of 1024 bytes, so one stored track of 128 sectors covers eight of
    // these tracks. The 2048 blocks of 4096 bytes come to 8 MiB, exactly the size of the disc.
    want.spt = 128; want.bsh = 5; want.blm = 31; want.exm = 1; want.dsm = 2047; want.drm = 1023;
    want.al0 = 0xFF; want.cks = 0x8000; want.psh = 3; want.phm = 7; want.version = 1;
    EXPECT_EQ(slice(out, 0, HEADER), header(want));
    // The size has to be settled first, because the comparison below reads as many bytes from out
    // as disc has.
    ASSERT_EQ(out.size(), HEADER + disc.size());
    EXPECT_TRUE(std::equal(disc.begin(), disc.end(), out.begin() + HEADER));
}

// A disc the image cannot hold with the header the import settles on is
// refused before anything changes: sectors of another length (a geometry
// record of 32 KiB sectors for a disc of 512-byte ones), a number twice on
// a track, a number below the first sector, a third side, more data than
// the parameter block gives room for.
TEST(Ydsk, AnImportOfADiscTheImageCannotHoldLeavesItAlone)
{
    TempDir dir;
    const std::string path = dir.file("y.dsk");
    const Bytes original = image(example(), 4608, 0x42);
    DiscGeometry wide = tavtest::disc_geometry({.sidedness = SIDES_OUTBACK, .cylinders = 69,
                                                .heads = 2, .sectors = 65, .secsize = 32768,
                                                .datarate = RATE_HD});
    DiscGeometry from_1 = geometry(SIDES_ALT, 40, 1, 9, 1, 512);
    CpmParams small{};
    // Nine blocks of 1024 bytes and no reserved tracks give 9216 bytes, room for two tracks of
    // 4608. The case puts a sector on cylinder 3, which needs four tracks, or 18432 bytes.
    small.spt = 36; small.bsh = 3; small.blm = 7; small.dsm = 8; small.drm = 15; small.psh = 2;
    small.phm = 3;
    const struct {
        const char *what;
        const DiscGeometry *geometry;
        const CpmParams *dpb;
        uint16_t cylinder, head;
        std::vector<StoredSector> sectors;
        const char *why;
    } cases[] = {
        {"another length", &wide, nullptr, 0, 0, {{1, pattern(512, 0, 0, 1)}},
         "sector 1 of cylinder 0 head 0 is 512 bytes long; every sector must be 32768"},
        {"a number twice", nullptr, nullptr, 0, 0,
         {{1, pattern(512, 0, 0, 1)}, {1, pattern(512, 0, 0, 2)}},
         "cylinder 0 head 0 has two sectors numbered 1"},
        {"a number below the first", &from_1, nullptr, 1, 0, {{0, pattern(512, 1, 0, 0)}},
         "sector 0 of cylinder 1 head 0 is numbered below 1"},
        {"a third side", nullptr, nullptr, 0, 2, {{1, pattern(512, 0, 2, 1)}},
         "cylinder 0 head 2 lies beyond the 2 heads it holds"},
        {"more than the parameter block holds", nullptr, &small, 3, 0, {{0, pattern(512, 3, 0, 0)}},
         "the disc needs 18432 bytes, more than the 9216 its parameter block gives"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Writes the image afresh, so one case cannot affect the next.
        write_file(path, original);
        Store src;
        ASSERT_EQ(vstore_create(&src.store, nullptr, VSTORE_TYPE_DSK2), 0);
        if (c.geometry) {
            ASSERT_EQ(vstore_put_geometry(src.store, c.geometry), 0);
        }
        if (c.dpb) {
            ASSERT_EQ(vstore_put_dpb(src.store, c.dpb), 0);
        }
        // Every store starts with an ordinary sector 1 on cylinder 0 head 0, and the track under
        // test is put in after it.
        ASSERT_EQ(put_track(src.store, 0, 0, {{1, pattern(512, 0, 0, 9)}}), 0);
        ASSERT_EQ(put_track(src.store, c.cylinder, c.head, c.sectors), 0);
        // The text is compared whole, including the final full stop and newline, so a change to
        // the driver's wording needs the same change in the table.
        EXPECT_EQ(expect_refused_import(path, "ydsk", path, src.store, nullptr, "YDSK"),
                  "Cannot write YDSK file " + path + ": " + c.why + ".\n");
    }
}

// Every sector of a disc under its own geometry.
std::vector<Bytes> read_all(DriverInstance *inst)
{
    // Only head 0 is read and numbers start at 0, which fits the one-headed, zero-based geometry
    // this driver reports. If the geometry cannot be had, g stays zero and the result is empty,
    // which the caller has to check.
    DiscGeometry g{};
    EXPECT_EQ(tav_get_geometry(inst, &g), 0);
    std::vector<Bytes> out;
    Bytes buf(g.secsize);
    for (uint16_t c = 0; c < g.cylinders; ++c)
        for (uint16_t s = 0; s < g.sectors; ++s) {
            EXPECT_EQ(tav_read_sector(inst, &g, buf.data(), c, 0, s), 0);
            out.push_back(buf);
        }
    return out;
}

TEST(Ydsk, SampleImagesDumpAndConvertWithoutAChangedSector)
{
    const std::string samples = std::string(TAV_SAMPLES_DIR) + "/ydsk";
    // The samples are optional: without the folder the test is skipped, but a folder with no files
    // in it fails at the count after the loop.
    if (!std::filesystem::is_directory(samples))
        GTEST_SKIP() << "no sample folder " << samples;
    const std::string tavid = tavtest::program_path("tavid");
    const std::string tavconv = tavtest::program_path("tavconv");
    TAVTEST_REQUIRE_PROGRAMS("tavid", "tavconv");
    int tried = 0;
    // Every entry is taken for a YDSK image, so the folder must hold nothing else.
    for (const auto &entry : std::filesystem::directory_iterator(samples)) {
        const std::string sample = entry.path().string();
        SCOPED_TRACE(sample);
        tavtest::ProgramResult r = tavtest::run_program(tavid, {sample});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find("YAZE disk image"), std::string::npos);
        EXPECT_NE(r.out.find("DPB: Physical sector shift"), std::string::npos);
        EXPECT_NE(r.out.find("CP/M filesystem"), std::string::npos);

        // Read in a scope of its own, so the sample is closed again before the converter opens it.
        std::vector<Bytes> original;
        {
            Disc d;
            ASSERT_EQ(d.open(sample, "ydsk"), 0);
            original = read_all(d.inst);
        }
        ASSERT_FALSE(original.empty());

        TempDir dir;
        const std::string vorn = dir.file("y.vorn"), back = dir.file("back.ydsk");
        r = tavtest::run_program(tavconv, {sample, vorn});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        r = tavtest::run_program(tavconv, {"-otype", "ydsk", vorn, back});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        Bytes file = read_file(sample), copy = read_file(back);
        // The tracks alone do not give the CP/M parameters, so an equal header shows that they
        // passed through the intermediate file.
        EXPECT_EQ(slice(copy, 0, HEADER), slice(file, 0, HEADER));
        Disc d;
        ASSERT_EQ(d.open(back, "ydsk"), 0);
        // Comparing inside EXPECT_TRUE keeps a failure from printing the sectors of both discs.
        EXPECT_TRUE(read_all(d.inst) == original);

        // Through a raw image of the same geometry and back.
        DiscGeometry g{};
        ASSERT_EQ(tav_get_geometry(d.inst, &g), 0);
        Disc again;
        // A fatal failure inside the helper only returns from the helper; this macro makes it end
        // the test before again is read.
        ASSERT_NO_FATAL_FAILURE(copy_through_raw(dir, d, g, "y.img", "again.ydsk", "ydsk", again));
        EXPECT_TRUE(read_all(again.inst) == original);
        ++tried;
    }
    EXPECT_GT(tried, 0);
}

} // namespace
