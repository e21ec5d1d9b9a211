// The CopyQM driver: the run-length stream and its CRC, the loader on
// hand-made files, the writer's header, and the files it refuses.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../../library/drivers/copyqm.h"
#include "imddsk_oracle.h"
#include "imddsk_support.h"
#include "run_program.h"
#include "tavrin/tavrin.h"

using namespace imddsk;

namespace {

constexpr size_t kHeader = 133;

// What a hand-made file's header says.
struct QmFields {
    uint16_t secsize = 128, spt = 2, heads = 1;
    uint8_t used = 1, total = 1, first = 0, density = 0;
    uint8_t interleave = 0, skew = 0, drive = 0;
    uint16_t time = 0, date = 0;
    std::string description, label;
    std::string comment;       // code page 437
    bool crc = true;           // store the data CRC (else 0)
    uint32_t crc_xor = 0;      // damages the stored CRC
};

uint32_t crc_of(const Bytes &data)
{
    uint32_t crc = 0;
    for (uint8_t b : data) copyqm_crc_update(b, &crc);
    return crc;
}

void put16(Bytes &b, size_t at, uint16_t v)
{
    b[at] = (uint8_t)v;
    b[at + 1] = (uint8_t)(v >> 8);
}

void fix_check(Bytes &h)
{
    unsigned sum = 0;
    for (size_t i = 0; i < kHeader - 1; ++i) sum += h[i];
    h[kHeader - 1] = (uint8_t)(0x100 - (sum & 0xFF));
}

uint8_t header_sum(const Bytes &f)
{
    unsigned sum = 0;
    for (size_t i = 0; i < kHeader && i < f.size(); ++i) sum += f[i];
    return (uint8_t)sum;
}

// A run-length stream: counts and their bytes.
struct Runs {
    Bytes packed, data;
    Runs &literal(const Bytes &bytes)
    {
        packed.push_back((uint8_t)bytes.size());
        packed.push_back((uint8_t)(bytes.size() >> 8));
        append(packed, bytes);
        append(data, bytes);
        return *this;
    }
    Runs &repeat(uint16_t n, uint8_t byte)
    {
        const uint16_t count = (uint16_t)-(int16_t)n;
        packed.push_back((uint8_t)count);
        packed.push_back((uint8_t)(count >> 8));
        packed.push_back(byte);
        data.insert(data.end(), n, byte);
        return *this;
    }
    Runs &zero()
    {
        packed.push_back(0);
        packed.push_back(0);
        data.push_back(0xF6);
        return *this;
    }
};

Bytes qm_file(const QmFields &q, const Runs &runs)
{
    Bytes f(kHeader, 0);
    f[0] = 'C', f[1] = 'Q', f[2] = 0x14;
    put16(f, 3, q.secsize);
    put16(f, 16, q.spt);
    put16(f, 18, q.heads);
    std::memcpy(&f[28], q.description.data(), std::min<size_t>(q.description.size(), 59));
    f[89] = q.density;
    f[90] = q.used;
    f[91] = q.total;
    const uint32_t crc = q.crc ? crc_of(runs.data) ^ q.crc_xor : q.crc_xor;
    for (int i = 0; i < 4; ++i) f[92 + i] = (uint8_t)(crc >> (8 * i));
    std::memcpy(&f[96], q.label.data(), std::min<size_t>(q.label.size(), 11));
    put16(f, 107, q.time);
    put16(f, 109, q.date);
    put16(f, 111, (uint16_t)q.comment.size());
    f[113] = q.first;
    f[116] = q.interleave;
    f[117] = q.skew;
    f[118] = q.drive;
    fix_check(f);
    append(f, q.comment);
    append(f, runs.packed);
    return f;
}

// Runs that spell out the bytes as literal runs.
Runs literal_runs(const Bytes &data)
{
    Runs r;
    for (size_t at = 0; at < data.size(); at += 0x7000)
        r.literal(Bytes(data.begin() + at, data.begin() + std::min(data.size(), at + 0x7000)));
    return r;
}

// Unpacks a stream; false when it is malformed.
bool unpack(const uint8_t *p, size_t n, Bytes &out)
{
    out.clear();
    size_t at = 0;
    while (at < n) {
        if (n - at < 2) return false;
        const int16_t count = (int16_t)(p[at] | (p[at + 1] << 8));
        at += 2;
        if (count == 0) {
            out.push_back(0xF6);
        } else if (count > 0) {
            if (n - at < (size_t)count) return false;
            out.insert(out.end(), p + at, p + at + count);
            at += (size_t)count;
        } else {
            if (at >= n) return false;
            out.insert(out.end(), (size_t)-count, p[at++]);
        }
    }
    return true;
}

Bytes pack(const Bytes &data, uint32_t *crc)
{
    FILE *fp = std::tmpfile();
    if (!fp) return {};
    *crc = 0;
    EXPECT_EQ(copyqm_pack_track(fp, crc, data.data(), (uint32_t)data.size()), TAV_ERR_NONE);
    Bytes out((size_t)std::ftell(fp));
    std::rewind(fp);
    EXPECT_EQ(std::fread(out.data(), 1, out.size(), fp), out.size());
    std::fclose(fp);
    return out;
}

std::string text_at(const Bytes &f, size_t at, size_t n) { return std::string(f.begin() + at, f.begin() + at + n); }

uint16_t get16(const Bytes &f, size_t at) { return (uint16_t)(f[at] | (f[at + 1] << 8)); }
uint32_t get32(const Bytes &f, size_t at) { return get16(f, at) | ((uint32_t)get16(f, at + 2) << 16); }

// The unpacked data of a file this driver wrote, checked against its CRC.
Bytes data_of(const Bytes &f)
{
    Bytes out;
    const size_t start = kHeader + get16(f, 111);
    EXPECT_TRUE(unpack(f.data() + start, f.size() - start, out));
    EXPECT_EQ(crc_of(out), get32(f, 92));
    return out;
}

// Opens, writes one sector back unchanged so that the disc is rewritten,
// with the comment set first when one is given.
int rewrite(const std::string &path, const char *comment = nullptr)
{
    DiscPtr d;
    int err = open_disc(d, path, "copyqm");
    if (err) return err;
    if (comment && (err = tav_set_comment(d.get(), comment))) return err;
    DiscGeometry g{};
    if ((err = tav_get_geometry(d.get(), &g))) return err;
    std::vector<uint8_t> buf(g.secsize);
    if ((err = tav_read_sector(d.get(), &g, buf.data(), 0, 0, g.secbase))) return err;
    if ((err = tav_write_sector(d.get(), &g, buf.data(), 0, 0, g.secbase))) return err;
    return close_disc(d);
}

}  // namespace

TEST(CopyqmTest, CrcOfKnownText)
{
    uint32_t crc = 0;
    for (char c : std::string("abc")) copyqm_crc_update((uint8_t)c, &crc);
    EXPECT_EQ(crc, 0x219BD7A0u);
}

// The packer's choices at the edges, byte for byte, and that what it writes
// unpacks to its input with the CRC of the input.
TEST(CopyqmTest, PackerRuns)
{
    const Bytes x5(5, 'x'), x4(4, 'x');
    struct Case {
        const char *name;
        Bytes input, expect;
    };
    const Case cases[] = {
        {"empty", {}, {}},
        {"five distinct", {'A', 'B', 'C', 'D', 'E'}, {5, 0, 'A', 'B', 'C', 'D', 'E'}},
        {"ends with five equal", {'A', 'B', 'x', 'x', 'x', 'x', 'x'}, {2, 0, 'A', 'B', 0xFB, 0xFF, 'x'}},
        {"ends with four equal", {'A', 'B', 'x', 'x', 'x', 'x'}, {6, 0, 'A', 'B', 'x', 'x', 'x', 'x'}},
        {"starts with a repeat", {'x', 'x', 'x', 'x', 'x', 'x', 'A'}, {0xFA, 0xFF, 'x', 1, 0, 'A'}},
        {"two repeats", {0, 0, 0, 0, 0, 1, 1, 1, 1, 1}, {0xFB, 0xFF, 0, 0xFB, 0xFF, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t crc;
        EXPECT_EQ(pack(c.input, &crc), c.expect);
        EXPECT_EQ(crc, crc_of(c.input));
    }

    // Runs longer than a signed 16-bit count are split.
    Bytes zeros(40000, 0);
    uint32_t crc;
    EXPECT_EQ(pack(zeros, &crc), (Bytes{0x01, 0x80, 0, 0xBF, 0xE3, 0}));
    Bytes noisy = pattern(7, 40000);
    for (size_t i = 4; i < noisy.size(); ++i)   // no five equal bytes anywhere
        if (noisy[i] == noisy[i - 1]) noisy[i] ^= 0x55;
    Bytes packed = pack(noisy, &crc), back;
    ASSERT_TRUE(unpack(packed.data(), packed.size(), back));
    EXPECT_EQ(back, noisy);
    EXPECT_EQ(get16(packed, 0), 0x7FFF);
}

// Runs of every kind, crossing sector and track boundaries, load into the
// right sectors; uniform sectors keep only their filler.
TEST(CopyqmTest, RunsCrossSectorsAndTracks)
{
    ScratchDir dir;
    QmFields q;
    q.heads = 2;
    Runs runs;
    runs.zero().repeat(3, 0x41).literal(pattern(3, 200)).repeat(300, 0x5A).literal(pattern(4, 8));
    ASSERT_EQ(runs.data.size(), 512u);
    const std::string path = dir.file("runs.cqm");
    write_file(path, qm_file(q, runs));

    DiscView view;
    ASSERT_EQ(view_image(path, "copyqm", view), TAV_ERR_NONE);
    ASSERT_EQ(view.size(), 2u);
    EXPECT_EQ(raw_of(view), runs.data);
    for (const TrackView &t : view)
        for (const SectorView &s : t.sectors) {
            EXPECT_EQ(s.c, t.cylinder);
            EXPECT_EQ(s.h, t.head);
            EXPECT_EQ(s.n, 0);
        }

    DiscPtr d;
    ASSERT_EQ(open_disc(d, path, "copyqm"), TAV_ERR_NONE);
    StorePtr s;
    ASSERT_EQ(export_store(d.get(), s), TAV_ERR_NONE);
    TrackHeader *t = get_track(s.get(), 1 - 1, 1);   // head 1: all 0x5A, then mixed
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->rate, TRACK_RATE_SD);
    EXPECT_EQ(t->mode, TRACK_MODE_MFM);
    EXPECT_EQ(t->gap3, 80);
    EXPECT_EQ(t->sectors[0].copies, 0);
    EXPECT_EQ(t->sectors[0].filler, 0x5A);
    EXPECT_EQ(t->sectors[1].copies, 1);
    std::free(t);
    const char *comment = nullptr;
    ASSERT_EQ(tav_get_comment(d.get(), &comment), TAV_ERR_NONE);
    EXPECT_EQ(comment, nullptr);
    s.reset();
    d.reset();
    EXPECT_EQ(dir.temp_files(), 0u);
}

// Sector IDs follow the first-sector value; cylinders past "used" load as
// blank tracks that count in no CRC; a stored CRC of 0 is never checked.
TEST(CopyqmTest, SectorIdsBlankCylindersAndCrc)
{
    struct Case {
        uint8_t first;
        uint8_t first_id;
        bool crc;
        uint32_t crc_xor;
        int result;
    };
    const Case cases[] = {
        {0, 1, true, 0, TAV_ERR_NONE},        {0xFF, 0, true, 0, TAV_ERR_NONE},
        {0x40, 0x41, true, 0, TAV_ERR_NONE},  {0, 1, false, 0, TAV_ERR_NONE},
        {0, 1, true, 1, TAV_ERR_IMAGE_CORRUPT},
    };
    ScratchDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + " crc_xor " + std::to_string(c.crc_xor));
        QmFields q;
        q.spt = 3;
        q.heads = 2;
        q.used = 1;
        q.total = 3;
        q.first = c.first;
        q.crc = c.crc;
        q.crc_xor = c.crc_xor;
        const Bytes data = pattern(c.first, 3 * 2 * 128);
        const std::string path = dir.file("ids.cqm");
        write_file(path, qm_file(q, literal_runs(data)));
        DiscView view;
        ASSERT_EQ(view_image(path, "copyqm", view), c.result);
        EXPECT_EQ(dir.temp_files(), 0u);
        if (c.result) continue;
        ASSERT_EQ(view.size(), 6u);
        for (const TrackView &t : view) {
            ASSERT_EQ(t.sectors.size(), 3u);
            for (size_t k = 0; k < 3; ++k) EXPECT_EQ(t.sectors[k].s, (uint8_t)(c.first_id + k));
            if (t.cylinder > 0) {
                for (const SectorView &s : t.sectors) EXPECT_EQ(s.data, Bytes(128, 0xF6));
            }
        }
        const Bytes all = raw_of(view);
        EXPECT_EQ(Bytes(all.begin(), all.begin() + (long)data.size()), data);
    }
}

// Files that are not CopyQM are rejected so that detection moves on;
// damaged or hostile ones (the whole magic, or a sound header) give a clear
// error and leave nothing behind.
TEST(CopyqmTest, RefusedFiles)
{
    const Bytes good = qm_file(QmFields{}, literal_runs(pattern(1, 256)));
    Bytes bad_magic = good;
    bad_magic[1] = 'X';
    fix_check(bad_magic);
    Bytes bad_sum = good;
    bad_sum[50] ^= 1;
    QmFields heads;
    heads.heads = 3;
    heads.spt = 1;
    QmFields heads_only;   // blank tracks only, but 255 x 60000 of them
    heads_only.heads = 60000;
    heads_only.spt = 0;
    heads_only.used = 0;
    heads_only.total = 255;
    QmFields big;
    big.secsize = 8192;
    big.spt = 9;
    QmFields zero;
    zero.secsize = 0;
    QmFields comment;
    comment.comment = "note";
    Bytes long_comment = qm_file(comment, Runs{});
    put16(long_comment, 111, 5000);
    fix_check(long_comment);
    struct Case {
        const char *name;
        Bytes file;
        int result;
    };
    const Case cases[] = {
        {"short header", Bytes(good.begin(), good.begin() + 100), TAV_ERR_IMAGE_CORRUPT},
        {"magic", bad_magic, TAV_ERR_DISC_REJECTED},
        {"check byte", bad_sum, TAV_ERR_IMAGE_CORRUPT},
        {"comment beyond the end", long_comment, TAV_ERR_IMAGE_CORRUPT},
        {"data ends early", Bytes(good.begin(), good.end() - 10), TAV_ERR_IMAGE_CORRUPT},
        {"no data at all", Bytes(good.begin(), good.begin() + kHeader), TAV_ERR_IMAGE_CORRUPT},
        {"repeat without its byte", qm_file(QmFields{}, Runs{}), TAV_ERR_IMAGE_CORRUPT},
        {"three heads", qm_file(heads, Runs{}), TAV_ERR_IMAGE_CORRUPT},
        {"many heads, no sectors", qm_file(heads_only, Runs{}), TAV_ERR_IMAGE_CORRUPT},
        {"track over 64K", qm_file(big, Runs{}), TAV_ERR_IMAGE_CORRUPT},
        {"sector size 0", qm_file(zero, Runs{}), TAV_ERR_IMAGE_CORRUPT},
    };
    ScratchDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("bad.cqm");
        Bytes file = c.file;
        if (std::string(c.name) == "repeat without its byte") file.insert(file.end(), {0xFD, 0xFF});
        write_file(path, file);
        DiscPtr d;
        EXPECT_EQ(open_disc(d, path, "copyqm"), c.result);
        EXPECT_EQ(dir.temp_files(), 0u);
    }

    // Without a driver name a CopyQM file is found by detection.
    const std::string path = dir.file("found.cqm");
    write_file(path, good);
    DriverInstance *d = nullptr;
    ASSERT_EQ(tav_open(&d, path.c_str(), nullptr, nullptr), TAV_ERR_NONE);
    EXPECT_STREQ(tav_driver_name(d), "copyqm");
    tav_close(&d);
}

// The comment opens behind a stamp of the header's date and time; on close a
// stamp at its start sets the date and time and is not written as text.
TEST(CopyqmTest, CommentTimeStamp)
{
    ScratchDir dir;
    QmFields q;
    q.comment = "caf\x82";
    q.date = (uint16_t)(((1999 - 1980) << 9) | (12 << 5) | 24);
    q.time = (uint16_t)((10 << 11) | (20 << 5) | 15);
    const std::string path = dir.file("c.cqm");
    write_file(path, qm_file(q, literal_runs(pattern(2, 256))));
    {
        DiscPtr d;
        ASSERT_EQ(open_disc(d, path, "copyqm"), TAV_ERR_NONE);
        EXPECT_EQ(comment_of(d.get()), "[1999-12-24T10:20:30] caf\xc3\xa9");
    }

    ASSERT_EQ(rewrite(path, "[2001-2-3T4:5:7] hello"), TAV_ERR_NONE);
    Bytes f = read_file(path);
    EXPECT_EQ(header_sum(f), 0);
    EXPECT_EQ(get16(f, 109), ((2001 - 1980) << 9) | (2 << 5) | 3);
    EXPECT_EQ(get16(f, 107), (4 << 11) | (5 << 5) | 3);
    EXPECT_EQ(get16(f, 111), 5);
    EXPECT_EQ(text_at(f, kHeader, 5), "hello");
    EXPECT_EQ(data_of(f), pattern(2, 256));
    DiscPtr d;
    ASSERT_EQ(open_disc(d, path, "copyqm"), TAV_ERR_NONE);
    EXPECT_EQ(comment_of(d.get()), "[2001-02-03T04:05:06] hello");
    d.reset();

    // A comment without a stamp is written whole.
    ASSERT_EQ(rewrite(path, "just [text]"), TAV_ERR_NONE);
    f = read_file(path);
    EXPECT_EQ(get16(f, 111), 11);
    EXPECT_EQ(text_at(f, kHeader, 11), "just [text]");
}

// A disc with no header of its own gets a fresh one made from its layout.
TEST(CopyqmTest, FreshHeaderFromStore)
{
    ScratchDir dir;
    const Bytes raw = pattern(9, 80 * 2 * 9 * 512);
    StorePtr src = store_from_raw(raw, 80, 2, 9, 512, TRACK_RATE_SD);
    ASSERT_TRUE(src);
    const std::string path = dir.file("fresh.cqm");
    ASSERT_EQ(write_image(path, "copyqm", src.get()), TAV_ERR_NONE);
    src.reset();
    const Bytes f = read_file(path);
    ASSERT_GT(f.size(), kHeader);
    EXPECT_EQ(text_at(f, 0, 3), "CQ\x14");
    EXPECT_EQ(header_sum(f), 0);
    EXPECT_STREQ((const char *)&f[28], "720K Double-Sided");
    EXPECT_EQ(text_at(f, 96, 11), "** NONE ** ");
    EXPECT_EQ(get16(f, 3), 512);
    EXPECT_EQ(get16(f, 11), 1440);
    EXPECT_EQ(get16(f, 16), 9);
    EXPECT_EQ(get16(f, 18), 2);
    EXPECT_EQ(f[88], 1);     // blind: no boot sector
    EXPECT_EQ(f[89], 0);
    EXPECT_EQ(f[90], 80);
    EXPECT_EQ(f[91], 80);
    EXPECT_EQ(f[113], 0);
    EXPECT_EQ(get16(f, 111), 0);
    EXPECT_EQ(data_of(f), raw);

    DiscView view;
    ASSERT_EQ(view_image(path, "copyqm", view), TAV_ERR_NONE);
    EXPECT_EQ(raw_of(view), raw);
    EXPECT_EQ(dir.temp_files(), 0u);
}

// The density byte is the most frequent density of the tracks, the lower
// one winning a tie; tracks of unknown rate count by their size.
TEST(CopyqmTest, DensityOfTracks)
{
    struct Case {
        const char *name;
        std::vector<uint8_t> rates;   // one track each (cylinder 0, 1, ...)
        uint16_t sectors;
        uint8_t density;
    };
    const Case cases[] = {
        {"double", {TRACK_RATE_SD, TRACK_RATE_SD}, 9, 0},
        {"high", {TRACK_RATE_HD, TRACK_RATE_HD, TRACK_RATE_SD}, 18, 1},
        {"extra-high", {TRACK_RATE_ED}, 36, 2},
        {"tie", {TRACK_RATE_HD, TRACK_RATE_ED}, 18, 1},
        {"unknown, by size", {TRACK_RATE_UNKNOWN, TRACK_RATE_UNKNOWN}, 18, 1},
    };
    ScratchDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TrackSpec> tracks;
        for (size_t i = 0; i < c.rates.size(); ++i) {
            TrackSpec t = regular_track((uint16_t)i, 0, c.sectors, 512);
            t.rate = c.rates[i];
            tracks.push_back(t);
        }
        StorePtr src = store_of(tracks);
        ASSERT_TRUE(src);
        const std::string path = dir.file("density.cqm");
        ASSERT_EQ(write_image(path, "copyqm", src.get()), TAV_ERR_NONE);
        const Bytes f = read_file(path);
        EXPECT_EQ(f[89], c.density);
        EXPECT_EQ(get16(f, 18), 1);
    }
}

// A DOS or Apricot boot sector that agrees with the disc's layout gives the
// header its BPB and the volume label of its root directory; one that
// disagrees does not.
TEST(CopyqmTest, BootSectorCopy)
{
    // Both BPBs: 512-byte sectors, 2 per cluster, 1 reserved, 2 FATs of 2
    // sectors, 112 root entries, 720 sectors, media 0xFD, then sectors per
    // track and heads.
    auto bpb = [](uint8_t spt) {
        return Bytes{0x00, 0x02, 2, 1, 0, 2, 112, 0, 0xD0, 0x02, 0xFD, 2, 0, spt, 0, 2, 0, 0};
    };
    struct Case {
        const char *name;
        bool apricot;
        uint8_t spt;        // in the boot sector's BPB
        bool agrees;
    };
    const Case cases[] = {
        {"DOS, agrees", false, 9, true},
        {"DOS, disagrees", false, 18, false},
        {"Apricot, agrees", true, 9, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes raw(40 * 2 * 9 * 512, 0xF6);
        uint8_t *b = raw.data();
        size_t at, length;
        if (c.apricot) {
            std::memcpy(b, "APRICOT ", 8);
            put16(raw, 14, 512);
            put16(raw, 16, 9);
            put16(raw, 18, 40);
            b[22] = 2;
            at = 80;
            length = 18;
        } else {
            std::memcpy(b, "\xEB\x3C\x90MSDOS5.0", 11);
            b[510] = 0x55;
            b[511] = 0xAA;
            at = 11;
            length = 21;
        }
        const Bytes p = bpb(c.spt);
        std::memcpy(b + at, p.data(), p.size());
        // Root directory at sector 1 + 2 * 2: a file, then the label.
        uint8_t *root = b + 5 * 512;
        std::memcpy(root, "FILE    TXT", 11);
        root[11] = 0x20;
        std::memcpy(root + 32, "MY DISC    ", 11);
        root[32 + 11] = 0x08;
        StorePtr src = store_from_raw(raw, 40, 2, 9, 512, TRACK_RATE_SD);
        ASSERT_TRUE(src);
        ScratchDir dir;
        const std::string path = dir.file("boot.cqm");
        ASSERT_EQ(write_image(path, "copyqm", src.get()), TAV_ERR_NONE);
        const Bytes f = read_file(path);
        EXPECT_EQ(header_sum(f), 0);
        if (c.agrees) {
            EXPECT_EQ(f[88], 0);
            EXPECT_EQ(Bytes(f.begin() + 3, f.begin() + 3 + (long)length), Bytes(b + at, b + at + length));
            EXPECT_EQ(text_at(f, 96, 11), "MY DISC    ");
        } else {
            EXPECT_EQ(f[88], 1);
            EXPECT_EQ(get16(f, 16), 9);
            EXPECT_EQ(f[5], 0);   // BPB fields not computed stay 0
            EXPECT_EQ(text_at(f, 96, 11), "** NONE ** ");
        }
        EXPECT_EQ(data_of(f), raw);
    }
}

// The header travels with the disc through a VORN file and back, so its
// description, label, interleave, skew and drive survive.
TEST(CopyqmTest, HeaderSurvivesVornRoundTrip)
{
    ScratchDir dir;
    QmFields q;
    q.description = "Games disc";
    q.label = "GAMES";
    q.interleave = 3;
    q.skew = 2;
    q.drive = 1;
    const Bytes data = pattern(5, 256);
    const std::string path = dir.file("in.cqm");
    write_file(path, qm_file(q, literal_runs(data)));

    StorePtr s;
    ASSERT_EQ(open_export(path, "copyqm", s), TAV_ERR_NONE);
    const std::string vorn = dir.file("mid.vorn");
    ASSERT_EQ(write_image(vorn, "vorn", s.get()), TAV_ERR_NONE);
    s.reset();
    ASSERT_EQ(open_export(vorn, "vorn", s), TAV_ERR_NONE);
    const std::string out = dir.file("out.cqm");
    ASSERT_EQ(write_image(out, "copyqm", s.get()), TAV_ERR_NONE);
    s.reset();
    const Bytes f = read_file(out);
    EXPECT_STREQ((const char *)&f[28], "Games disc");
    EXPECT_EQ(text_at(f, 96, 5), "GAMES");
    EXPECT_EQ(f[116], 3);
    EXPECT_EQ(f[117], 2);
    EXPECT_EQ(f[118], 1);
    EXPECT_EQ(data_of(f), data);
    EXPECT_EQ(dir.temp_files(), 0u);
}

// A created disc closed unchanged is a bare header that opens without tracks.
TEST(CopyqmTest, CreateUnchanged)
{
    ScratchDir dir;
    const std::string path = dir.file("new.cqm");
    const Bytes f = created_unchanged(path, "qm");
    ASSERT_EQ(f.size(), kHeader);
    EXPECT_EQ(text_at(f, 0, 3), "CQ\x14");
    EXPECT_EQ(header_sum(f), 0);
    EXPECT_STREQ((const char *)&f[28], "0K CQM floppy image");
    EXPECT_EQ(text_at(f, 96, 11), std::string(11, ' '));
    EXPECT_EQ(f[88], 1);
    DiscView view;
    ASSERT_EQ(view_image(path, "copyqm", view), TAV_ERR_NONE);
    EXPECT_TRUE(view.empty());
    EXPECT_EQ(dir.temp_files(), 0u);
}

// A disc the format cannot hold is refused at close and the image it would
// have replaced stays as it was.
TEST(CopyqmTest, UnsuitableDiscLeavesImageUntouched)
{
    ScratchDir dir;
    const std::string path = dir.file("keep.cqm");
    const Bytes original = qm_file(QmFields{}, literal_runs(pattern(6, 256)));
    write_file(path, original);
    struct Case {
        const char *name;
        std::vector<TrackSpec> tracks;
    };
    const Case cases[] = {
        {"three heads", {regular_track(0, 0, 2, 128), regular_track(0, 2, 2, 128)}},
        {"256 cylinders", {regular_track(0, 0, 2, 128), regular_track(255, 0, 2, 128)}},
        {"track over 64K", {regular_track(0, 0, 9, 8192)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        expect_refused_import(dir, path, original, "copyqm", c.tracks);
    }
}

// With a dump printer, open prints the header fields, the comment and the
// runs of the data.
TEST(CopyqmTest, StructureDump)
{
    ScratchDir dir;
    QmFields q;
    q.comment = "hi";
    Runs runs;
    runs.literal(pattern(8, 100)).repeat(156, 0x00);
    const std::string path = dir.file("dump.cqm");
    write_file(path, qm_file(q, runs));
    ASSERT_EQ(dump_image(path, "copyqm"), TAV_ERR_NONE);
    for (const char *line : {"CopyQM disk image", "Magic number", "BPB sector size = 128",
                             "BPB sectors per track = 2", "BPB media ID = 0x00", "Disk description",
                             "Header CRC", "Comment", "Literal run of 100", "Literal data",
                             "Repeated run of 156", "Pattern"})
        EXPECT_TRUE(dumped(line)) << line;

    // tavid finds the file by detection and prints the same parse.
    TAVTEST_REQUIRE_PROGRAMS("tavid");
    const std::string shown = tavid_output({path});
    EXPECT_NE(shown.find("CopyQM disk image"), std::string::npos);
    EXPECT_NE(shown.find("Repeated run of 156"), std::string::npos);
}

// FAT discs written by this driver read back sector for sector, through the
// library, through tavconv, and through MAME's floptool where it is installed.
// floptool takes the density byte 1 for a layout other than the 1.44M PC
// disc, so it is asked about the double-density discs only.
TEST(CopyqmTest, OracleRoundTrip) { check_with_floptool("copyqm", "cqm", false); }
