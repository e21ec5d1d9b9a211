// The conversion matrix: a table of disc shapes, each converted from a VORN
// file into every type the library writes.  Every cell ends one of two ways:
// the output gives back every sector of the disc (same physical track, the
// same ID (cylinder, head, sector, size code), length and data, the same
// status where the format records statuses, the track's recording mode; a
// format without sector IDs keeps the data of each track in ascending ID
// order, and a fixed layout may add filler sectors), or the writer refuses
// the disc with a message that names the output file, and the file is as
// the create left it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "image_types.h"
#include "programs_files.h"
#include "roundtrip_support.h"
#include "vorn_testutil.h"
#include "tavrin/driver.h"
#include "tavrin/store.h"
#include "tavrin/tavrin.h"

using namespace tavrin;

using namespace roundtrip;

namespace {

// ------------------------------------------------------------ disc shapes

using vorntest::SectorSpec;

struct TrackSpec {
    uint16_t cylinder, head;
    uint8_t rate, mode;
    std::vector<SectorSpec> sectors;
};

struct Shape {
    const char *name;
    std::vector<TrackSpec> tracks;
    const tavtest::FatLayout *fat = nullptr;   // the data of a PC disc with a boot sector
    bool blank_first_track = false;            // cylinder 0 head 0 holds zeros only
};

TrackSpec track(uint16_t c, uint16_t h, uint8_t rate, uint8_t mode, const std::vector<uint8_t> &ids,
                uint16_t size)
{
    TrackSpec t{c, h, rate, mode, {}};
    for (uint8_t id : ids) {
        SectorSpec e{};
        e.id_cylinder = uint8_t(c);
        e.id_head = uint8_t(h);
        e.id_sector = id;
        e.length = size;
        t.sectors.push_back(e);
    }
    return t;
}

std::vector<uint8_t> run(uint8_t first, unsigned count, unsigned step = 1)
{
    std::vector<uint8_t> ids;
    for (unsigned k = 0; k < count; ++k) ids.push_back(uint8_t(first + k * step));
    return ids;
}

Shape uniform(const char *name, uint16_t cylinders, uint16_t heads, unsigned sectors,
              uint16_t size, uint8_t rate, uint8_t mode, uint8_t first = 1, unsigned step = 1)
{
    Shape s{name, {}};
    for (uint16_t c = 0; c < cylinders; ++c)
        for (uint16_t h = 0; h < heads; ++h)
            s.tracks.push_back(track(c, h, rate, mode, run(first, sectors, step), size));
    return s;
}

Shape pc(const char *name, const tavtest::FatLayout &layout, uint8_t rate)
{
    Shape s = uniform(name, layout.cylinders, layout.heads, layout.sectors, 512, rate,
                      TRACK_MODE_MFM);
    s.fat = &layout;
    return s;
}

std::vector<Shape> shapes()
{
    std::vector<Shape> all;
    all.push_back(pc("pc360", tavtest::kFat360, TRACK_RATE_SD));
    all.push_back(pc("pc720", tavtest::kFat720, TRACK_RATE_SD));
    all.push_back(pc("pc1440", tavtest::kFat1440, TRACK_RATE_HD));
    all.push_back(uniform("fm8inch", 77, 1, 26, 128, TRACK_RATE_SD, TRACK_MODE_FM));

    Shape cpm{"cpm_mixed", {}};
    cpm.tracks.push_back(track(0, 0, TRACK_RATE_SD, TRACK_MODE_MFM, run(1, 16), 256));
    for (uint16_t c = 1; c < 40; ++c)
        cpm.tracks.push_back(track(c, 0, TRACK_RATE_SD, TRACK_MODE_MFM, run(1, 9), 512));
    all.push_back(cpm);

    all.push_back(uniform("ids_1_3_5", 40, 1, 5, 512, TRACK_RATE_SD, TRACK_MODE_MFM, 1, 2));

    Shape varying{"varying_counts", {}};
    for (uint16_t c = 0; c < 40; ++c)
        varying.tracks.push_back(
            track(c, 0, TRACK_RATE_SD, TRACK_MODE_MFM, run(1, c % 2 ? 8 : 9), 512));
    all.push_back(varying);

    all.push_back(uniform("40x1x10x512", 40, 1, 10, 512, TRACK_RATE_SD, TRACK_MODE_MFM));
    all.push_back(uniform("cpc_system", 40, 1, 9, 512, TRACK_RATE_SD, TRACK_MODE_MFM, 0x41));
    all.push_back(uniform("cpc_data", 40, 1, 9, 512, TRACK_RATE_SD, TRACK_MODE_MFM, 0xC1));
    all.push_back(uniform("80x1x16x256", 80, 1, 16, 256, TRACK_RATE_SD, TRACK_MODE_MFM));
    // A CP/M hard disc of MYZ80's own layout.
    all.push_back(uniform("16x1x128x1024", 16, 1, 128, 1024, TRACK_RATE_ED, TRACK_MODE_MFM, 0));

    Shape flags = pc("flags", tavtest::kFat720, TRACK_RATE_SD);
    flags.name = "deleted_and_crc";
    flags.tracks[5 * 2 + 1].sectors[2].status2 = 0x40;                  // deleted data
    flags.tracks[7 * 2].sectors[8].status1 = 0x20;                      // data error
    flags.tracks[7 * 2].sectors[8].status2 = 0x20;
    all.push_back(flags);

    // A copy-protected CPC track: two sectors numbered 0xC5.
    Shape dup = uniform("duplicate_ids", 40, 1, 9, 512, TRACK_RATE_SD, TRACK_MODE_MFM, 0xC1);
    dup.tracks[0].sectors.push_back(dup.tracks[0].sectors[4]);
    all.push_back(dup);
    // A sector shorter than its size code says (what is left of a track
    // that was cut into sectors of one length).
    Shape odd = uniform("odd_length", 40, 1, 9, 512, TRACK_RATE_SD, TRACK_MODE_MFM);
    odd.tracks[3].sectors[8].length = 100;
    all.push_back(odd);

    // What a sector's ID and status say beyond its number and data.
    Shape no_data = uniform("no_data_with_data", 40, 1, 9, 512, TRACK_RATE_SD, TRACK_MODE_MFM);
    no_data.tracks[2].sectors[4].status1 = 0x04;
    all.push_back(no_data);
    Shape code = uniform("size_code_2_of_256", 40, 1, 16, 256, TRACK_RATE_SD, TRACK_MODE_MFM);
    code.tracks[3].sectors[5].size_code = 2;
    all.push_back(code);
    Shape side = uniform("id_head_0_on_head_1", 40, 2, 9, 512, TRACK_RATE_SD, TRACK_MODE_MFM);
    for (TrackSpec &t : side.tracks)
        for (SectorSpec &e : t.sectors) e.id_head = 0;
    all.push_back(side);
    Shape idc = uniform("id_cylinder_5_on_2", 40, 2, 9, 512, TRACK_RATE_SD, TRACK_MODE_MFM);
    idc.tracks[2 * 2 + 1].sectors[6].id_cylinder = 5;
    all.push_back(idc);
    Shape mark = uniform("missing_address_mark", 40, 1, 9, 512, TRACK_RATE_SD, TRACK_MODE_MFM);
    mark.tracks[1].sectors[3].status1 = 0x01;
    all.push_back(mark);
    Shape crc = uniform("crc_error", 40, 1, 16, 256, TRACK_RATE_SD, TRACK_MODE_MFM);
    crc.tracks[4].sectors[2].status1 = 0x20;
    crc.tracks[4].sectors[2].status2 = 0x20;
    all.push_back(crc);
    Shape id_crc = uniform("id_crc_error", 40, 1, 9, 512, TRACK_RATE_SD, TRACK_MODE_MFM);
    id_crc.tracks[1].sectors[4].status1 = 0x20;
    all.push_back(id_crc);
    Shape data_mark = uniform("missing_data_mark", 40, 1, 9, 512, TRACK_RATE_SD, TRACK_MODE_MFM);
    data_mark.tracks[1].sectors[4].status2 = 0x01;
    all.push_back(data_mark);
    Shape gcr = uniform("gcr_track", 40, 1, 9, 512, TRACK_RATE_SD, TRACK_MODE_MFM);
    gcr.tracks[0].mode = RECMODE_GCR_MAC;
    all.push_back(gcr);
    // A 40-track PC disc read on an 80-track drive: its tracks on every
    // second cylinder, each with the ID cylinder of the disc's own track.
    Shape stepped = pc("pc360_double_stepped", tavtest::kFat360, TRACK_RATE_SD);
    for (TrackSpec &t : stepped.tracks) t.cylinder = uint16_t(t.cylinder * 2);
    all.push_back(stepped);
    // What a format that places sectors by position cannot place: a
    // sector missing, a number outside the track's run, a sector of
    // another length, a third head, and a disc without a boot sector
    // whose first track holds nothing (so no layout can be found on it).
    Shape missing = uniform("missing_sector", 80, 2, 9, 512, TRACK_RATE_SD, TRACK_MODE_MFM);
    missing.tracks[10].sectors.erase(missing.tracks[10].sectors.begin() + 4);
    all.push_back(missing);
    Shape short_track = uniform("track_of_15_of_16", 40, 1, 16, 256, TRACK_RATE_SD,
                                TRACK_MODE_MFM);
    short_track.tracks[6].sectors.pop_back();
    all.push_back(short_track);
    Shape stray = uniform("stray_id_68", 80, 2, 18, 512, TRACK_RATE_HD, TRACK_MODE_MFM);
    stray.tracks[6].sectors[4].id_sector = 68;
    all.push_back(stray);
    Shape big = uniform("one_1024_sector", 40, 2, 9, 512, TRACK_RATE_SD, TRACK_MODE_MFM);
    big.tracks[5].sectors[2].length = 1024;
    all.push_back(big);
    all.push_back(uniform("three_heads", 40, 3, 9, 512, TRACK_RATE_SD, TRACK_MODE_MFM));
    Shape blank = uniform("pc360_blank_first_track", 40, 2, 9, 512, TRACK_RATE_SD,
                          TRACK_MODE_MFM);
    blank.blank_first_track = true;
    all.push_back(blank);
    // Recording modes: FM tracks of 128- and of 256-byte sectors, and one
    // FM track in an MFM disc.
    all.push_back(uniform("fm_40x1x16x128", 40, 1, 16, 128, TRACK_RATE_SD, TRACK_MODE_FM));
    all.push_back(uniform("fm_40x1x16x256", 40, 1, 16, 256, TRACK_RATE_SD, TRACK_MODE_FM));
    Shape fm_track = pc("pc720_one_fm_track", tavtest::kFat720, TRACK_RATE_SD);
    fm_track.tracks[6].mode = TRACK_MODE_FM;
    all.push_back(fm_track);
    // An 80-cylinder disc whose boot sector says 360K.
    Shape wide = uniform("pc360_boot_on_80", 80, 2, 9, 512, TRACK_RATE_SD, TRACK_MODE_MFM);
    wide.fat = &tavtest::kFat360;
    all.push_back(wide);
    return all;
}

// The data of one sector: unique to its place on the disc and never
// uniform, so that a moved, lost or merged sector shows; a PC disc holds
// the image of a FAT floppy, boot sector and all.
std::vector<uint8_t> sector_data(const Shape &s, const TrackSpec &t, size_t index,
                                 const std::vector<uint8_t> &fat)
{
    const SectorSpec &e = t.sectors[index];
    if (s.blank_first_track && t.cylinder == 0 && t.head == 0)
        return std::vector<uint8_t>(e.length, 0);
    const size_t logical =
        s.fat ? (size_t{e.id_cylinder} * s.fat->heads + e.id_head) * s.fat->sectors +
                    (e.id_sector - 1)
              : 0;
    if (s.fat && index < s.fat->sectors && logical * 512 < fat.size())
        return std::vector<uint8_t>(fat.begin() + long(logical * 512),
                                    fat.begin() + long(logical * 512 + 512));
    std::vector<uint8_t> d(e.length);
    for (size_t i = 0; i < d.size(); ++i)
        d[i] = uint8_t(i * 13 + t.cylinder * 31 + t.head * 71 + index * 5 + (i >> 8) * 3 + 7);
    return d;
}

// Writes the shape as a VORN file, without a geometry record, as a disc
// that came from a format recording tracks (IMD, DSK, ...) would be.
void make_source(const Shape &s, const std::string &file)
{
    std::vector<uint8_t> fat;
    if (s.fat) fat = tavtest::make_fat_image(*s.fat);
    BlockStore *store = nullptr;
    ASSERT_EQ(vstore_create(&store, file.c_str(), VSTORE_TYPE_DSK2), TAV_ERR_NONE);
    for (const TrackSpec &t : s.tracks) {
        std::vector<SectorSpec> sectors = t.sectors;
        for (size_t i = 0; i < sectors.size(); ++i) sectors[i].data = sector_data(s, t, i, fat);
        ASSERT_EQ(vorntest::put_track(store, t.cylinder, t.head, sectors, t.rate, t.mode),
                  TAV_ERR_NONE);
    }
    ASSERT_EQ(vstore_close(&store), TAV_ERR_NONE);
}

// ------------------------------------------------------------ output types

enum class Ids {
    kept,        // every ID as it was
    sector_only, // the ID sector number; the rest of the ID follows the sector's place and length
    none,        // no IDs: the data of each track in ascending ID order
};

enum class ReadBack {
    by_ids,       // the file's own track records
    stream,       // the file's bytes: every track back to back in the format's track order
    by_format,    // the geometry the format's driver gives
    by_named,     // the geometry named to the conversion
};

struct Column {
    const char *type;
    Ids ids;
    ReadBack read;
    // The shapes the format cannot hold (separated by blanks): the writer
    // must refuse them, and keep every other.
    const char *refuses = "";
    bool keeps_flags = false;      // records sector statuses (else it refuses a sector of any)
    bool pads = false;             // a fixed layout: may add filler sectors and tracks
    bool stream = false;           // the format's tracks need not be the disc's
    bool names_geometry = false;   // the conversion names the disc's geometry (-format)
    uint8_t order = SIDES_ALT;     // the track order of a stream
};

const Column kColumns[] = {
    {.type = "vorn", .ids = Ids::kept, .read = ReadBack::by_ids, .keeps_flags = true},
    {.type = "vornt", .ids = Ids::kept, .read = ReadBack::by_ids, .keeps_flags = true},
    {.type = "imd", .ids = Ids::kept, .read = ReadBack::by_ids,
     .refuses = "no_data_with_data size_code_2_of_256 missing_address_mark id_crc_error "
                "missing_data_mark gcr_track",
     .keeps_flags = true},
    {.type = "dsk", .ids = Ids::kept, .read = ReadBack::by_ids,
     .refuses = "cpm_mixed varying_counts 16x1x128x1024 duplicate_ids odd_length "
                "size_code_2_of_256 missing_sector track_of_15_of_16 one_1024_sector",
     .keeps_flags = true},
    {.type = "edsk", .ids = Ids::kept, .read = ReadBack::by_ids,
     .refuses = "16x1x128x1024 odd_length size_code_2_of_256",
     .keeps_flags = true},
    {.type = "tele", .ids = Ids::kept, .read = ReadBack::by_ids,
     .refuses = "odd_length no_data_with_data size_code_2_of_256 id_crc_error missing_data_mark "
                "gcr_track",
     .keeps_flags = true},
    {.type = "apridisk", .ids = Ids::sector_only, .read = ReadBack::by_ids,
     .refuses = "fm8inch deleted_and_crc no_data_with_data size_code_2_of_256 "
                "id_head_0_on_head_1 id_cylinder_5_on_2 missing_address_mark id_crc_error "
                "missing_data_mark crc_error "
                "gcr_track pc360_double_stepped fm_40x1x16x128 fm_40x1x16x256 "
                "pc720_one_fm_track"},
    {.type = "jv3", .ids = Ids::sector_only, .read = ReadBack::by_ids,
     .refuses = "odd_length no_data_with_data size_code_2_of_256 id_head_0_on_head_1 "
                "id_cylinder_5_on_2 missing_address_mark id_crc_error missing_data_mark gcr_track "
                "pc360_double_stepped "
                "three_heads",
     .keeps_flags = true},
    {.type = "sap", .ids = Ids::sector_only, .read = ReadBack::by_ids,
     .refuses = "pc360 pc720 pc1440 fm8inch cpm_mixed ids_1_3_5 varying_counts 40x1x10x512 "
                "cpc_system cpc_data 16x1x128x1024 deleted_and_crc duplicate_ids odd_length "
                "no_data_with_data size_code_2_of_256 id_head_0_on_head_1 id_cylinder_5_on_2 "
                "missing_address_mark id_crc_error missing_data_mark gcr_track "
                "pc360_double_stepped missing_sector track_of_15_of_16 stray_id_68 "
                "one_1024_sector three_heads pc360_blank_first_track fm_40x1x16x256 "
                "pc720_one_fm_track pc360_boot_on_80",
     .keeps_flags = true, .pads = true},
    {.type = "copyqm", .ids = Ids::sector_only, .read = ReadBack::by_ids,
     .refuses = "fm8inch cpm_mixed ids_1_3_5 varying_counts 16x1x128x1024 deleted_and_crc "
                "duplicate_ids "
                "odd_length no_data_with_data size_code_2_of_256 id_head_0_on_head_1 "
                "id_cylinder_5_on_2 missing_address_mark id_crc_error missing_data_mark crc_error "
                "gcr_track "
                "pc360_double_stepped missing_sector track_of_15_of_16 stray_id_68 "
                "one_1024_sector three_heads "
                "fm_40x1x16x128 fm_40x1x16x256 pc720_one_fm_track",
     .pads = true},
    {.type = "qrst", .ids = Ids::sector_only, .read = ReadBack::by_ids,
     .refuses = "fm8inch cpm_mixed ids_1_3_5 varying_counts 40x1x10x512 cpc_system cpc_data "
                "80x1x16x256 16x1x128x1024 deleted_and_crc duplicate_ids odd_length "
                "no_data_with_data size_code_2_of_256 id_head_0_on_head_1 id_cylinder_5_on_2 "
                "missing_address_mark id_crc_error missing_data_mark crc_error gcr_track "
                "pc360_double_stepped missing_sector track_of_15_of_16 "
                "stray_id_68 one_1024_sector three_heads fm_40x1x16x128 fm_40x1x16x256 "
                "pc720_one_fm_track"},
    {.type = "dc42", .ids = Ids::sector_only, .read = ReadBack::by_ids,
     .refuses = "fm8inch cpm_mixed ids_1_3_5 varying_counts 40x1x10x512 cpc_system cpc_data "
                "80x1x16x256 16x1x128x1024 deleted_and_crc duplicate_ids odd_length "
                "no_data_with_data size_code_2_of_256 id_head_0_on_head_1 id_cylinder_5_on_2 "
                "missing_address_mark id_crc_error missing_data_mark crc_error gcr_track "
                "pc360_double_stepped missing_sector track_of_15_of_16 "
                "stray_id_68 one_1024_sector three_heads pc360_blank_first_track fm_40x1x16x128 "
                "fm_40x1x16x256 pc720_one_fm_track"},
    {.type = "cfi", .ids = Ids::none, .read = ReadBack::by_ids,
     .refuses = "fm8inch cpm_mixed ids_1_3_5 cpc_system cpc_data 80x1x16x256 16x1x128x1024 "
                "deleted_and_crc duplicate_ids odd_length no_data_with_data size_code_2_of_256 "
                "id_head_0_on_head_1 id_cylinder_5_on_2 missing_address_mark id_crc_error "
                "missing_data_mark crc_error "
                "pc360_double_stepped missing_sector track_of_15_of_16 stray_id_68 "
                "one_1024_sector three_heads "
                "pc360_blank_first_track fm_40x1x16x128 fm_40x1x16x256"},
    {.type = "raw", .ids = Ids::none, .read = ReadBack::stream,
     .refuses = "cpm_mixed ids_1_3_5 varying_counts deleted_and_crc duplicate_ids odd_length "
                "no_data_with_data size_code_2_of_256 id_head_0_on_head_1 id_cylinder_5_on_2 "
                "missing_address_mark id_crc_error missing_data_mark crc_error "
                "pc360_double_stepped missing_sector track_of_15_of_16 stray_id_68 "
                "one_1024_sector three_heads",
     .order = SIDES_ALT},
    {.type = "rawoo", .ids = Ids::none, .read = ReadBack::stream,
     .refuses = "cpm_mixed ids_1_3_5 varying_counts deleted_and_crc duplicate_ids odd_length "
                "no_data_with_data size_code_2_of_256 id_head_0_on_head_1 id_cylinder_5_on_2 "
                "missing_address_mark id_crc_error missing_data_mark crc_error "
                "pc360_double_stepped missing_sector track_of_15_of_16 stray_id_68 "
                "one_1024_sector three_heads",
     .order = SIDES_OUTOUT},
    {.type = "rawob", .ids = Ids::none, .read = ReadBack::stream,
     .refuses = "cpm_mixed ids_1_3_5 varying_counts deleted_and_crc duplicate_ids odd_length "
                "no_data_with_data size_code_2_of_256 id_head_0_on_head_1 id_cylinder_5_on_2 "
                "missing_address_mark id_crc_error missing_data_mark crc_error "
                "pc360_double_stepped missing_sector track_of_15_of_16 stray_id_68 "
                "one_1024_sector three_heads",
     .order = SIDES_OUTBACK},
    {.type = "logical", .ids = Ids::none, .read = ReadBack::by_named,
     .refuses = "cpm_mixed ids_1_3_5 varying_counts deleted_and_crc duplicate_ids odd_length "
                "no_data_with_data missing_address_mark id_crc_error missing_data_mark crc_error "
                "pc360_double_stepped "
                "missing_sector track_of_15_of_16 stray_id_68 one_1024_sector "
                "pc360_blank_first_track "
                "pc360_boot_on_80",
     .pads = true, .names_geometry = true},
    {.type = "ydsk", .ids = Ids::none, .read = ReadBack::by_format,
     .refuses = "cpm_mixed deleted_and_crc duplicate_ids odd_length no_data_with_data "
                "missing_address_mark id_crc_error missing_data_mark crc_error one_1024_sector "
                "three_heads", .pads = true,
     .stream = true},
    {.type = "myz80", .ids = Ids::none, .read = ReadBack::by_format,
     .refuses = "pc360 pc720 pc1440 fm8inch cpm_mixed ids_1_3_5 varying_counts 40x1x10x512 "
                "cpc_system cpc_data 80x1x16x256 deleted_and_crc duplicate_ids odd_length "
                "no_data_with_data size_code_2_of_256 id_head_0_on_head_1 id_cylinder_5_on_2 "
                "missing_address_mark id_crc_error missing_data_mark crc_error gcr_track "
                "pc360_double_stepped missing_sector track_of_15_of_16 "
                "stray_id_68 one_1024_sector three_heads pc360_blank_first_track fm_40x1x16x128 "
                "fm_40x1x16x256 pc720_one_fm_track pc360_boot_on_80",
     .pads = true},
    {.type = "simh", .ids = Ids::none, .read = ReadBack::by_format,
     .refuses = "pc360 pc720 pc1440 cpm_mixed ids_1_3_5 varying_counts 40x1x10x512 cpc_system "
                "cpc_data 80x1x16x256 16x1x128x1024 deleted_and_crc duplicate_ids odd_length "
                "no_data_with_data size_code_2_of_256 id_head_0_on_head_1 id_cylinder_5_on_2 "
                "missing_address_mark id_crc_error missing_data_mark crc_error gcr_track "
                "pc360_double_stepped missing_sector track_of_15_of_16 "
                "stray_id_68 one_1024_sector three_heads pc360_blank_first_track fm_40x1x16x256 "
                "pc720_one_fm_track pc360_boot_on_80",
     .pads = true},
};

TEST(ConversionMatrixTable, HasAColumnForEveryCreatedImageType)
{
    std::vector<std::string> types;
    for (const Column &c : kColumns) types.push_back(c.type);
    EXPECT_EQ(tavtest::table_mismatch(types), "");
}

bool listed(const char *list, const char *name)
{
    std::istringstream words(list);
    std::string word;
    while (words >> word)
        if (word == name) return true;
    return false;
}

// ------------------------------------------------------------ comparing

bool uniform_data(const SectorRead &s)
{
    if (s.variants.size() != 1) return false;
    const Bytes &b = s.variants[0];
    return std::all_of(b.begin(), b.end(), [&](uint8_t x) { return x == b[0]; });
}

const TrackRead *find_track(const DiscRead &d, uint16_t c, uint16_t h)
{
    for (const TrackRead &t : d.tracks)
        if (t.cylinder == c && t.head == h) return &t;
    return nullptr;
}

std::vector<const SectorRead *> by_id(const TrackRead &t)
{
    std::vector<const SectorRead *> v;
    for (const SectorRead &s : t.sectors) v.push_back(&s);
    std::stable_sort(v.begin(), v.end(), [](const SectorRead *a, const SectorRead *b) {
        return a->id_sector < b->id_sector;
    });
    return v;
}

std::string where(const TrackRead &t)
{
    return "track " + std::to_string(t.cylinder) + "/" + std::to_string(t.head);
}

// Disc formats with sector IDs: each track's sectors as a set, compared by
// ID (and by order among equal IDs).
std::string compare_ids(const DiscRead &disc, const DiscRead &out, const Column &col)
{
    std::ostringstream diff;
    for (const TrackRead &t : disc.tracks) {
        const TrackRead *o = find_track(out, t.cylinder, t.head);
        if (!o) {
            diff << where(t) << " is missing\n";
            continue;
        }
        if (o->mode != t.mode)
            diff << where(t) << " reads in recording mode " << o->mode << " instead of "
                 << t.mode << "\n";
        std::vector<const SectorRead *> want = by_id(t), got = by_id(*o);
        size_t g = 0;
        for (const SectorRead *w : want) {
            // Filler sectors that a fixed layout added may come in between.
            while (col.pads && g < got.size() && got[g]->id_sector != w->id_sector &&
                   uniform_data(*got[g]))
                ++g;
            if (g == got.size()) {
                diff << where(t) << " sector " << int(w->id_sector) << " is lost\n";
                break;
            }
            const SectorRead &x = *got[g++];
            const bool same_id = x.id_sector == w->id_sector && x.id_cylinder == w->id_cylinder &&
                                 x.id_head == w->id_head;
            if (!same_id || x.size != w->size || x.variants != w->variants)
                diff << where(t) << " sector " << int(w->id_sector) << " (" << w->size
                     << " bytes) comes back as " << int(x.id_sector) << " (" << x.size
                     << " bytes" << (x.variants != w->variants ? ", other data" : "") << ")\n";
            else if (col.keeps_flags && (x.result != w->result || x.deleted != w->deleted))
                diff << where(t) << " sector " << int(w->id_sector) << " loses its flags\n";
        }
        for (; g < got.size(); ++g)
            if (!col.pads || !uniform_data(*got[g]))
                diff << where(t) << " gains sector " << int(got[g]->id_sector) << "\n";
    }
    for (const TrackRead &o : out.tracks)
        if (!find_track(disc, o.cylinder, o.head))
            for (const SectorRead &s : o.sectors)
                if (!col.pads || !uniform_data(s)) {
                    diff << where(o) << " was not on the disc\n";
                    break;
                }
    return diff.str();
}

// Finds the sectors in order in a run of the output, with only filler
// sectors in between and after them.
bool holds_in_order(const std::vector<const SectorRead *> &want,
                    const std::vector<const SectorRead *> &got, size_t &at, std::string &why)
{
    for (const SectorRead *w : want) {
        while (at < got.size() && got[at]->variants != w->variants && uniform_data(*got[at]))
            ++at;
        if (at == got.size()) {
            why = "sector " + std::to_string(w->id_sector) + " is lost";
            return false;
        }
        const SectorRead &x = *got[at++];
        if (x.variants != w->variants || x.size != w->size) {
            why = "sector " + std::to_string(w->id_sector) + " (" + std::to_string(w->size) +
                  " bytes) comes back as another sector of " + std::to_string(x.size) + " bytes";
            return false;
        }
    }
    return true;
}

// Formats without sector IDs: every track's data in ascending ID order, in
// the output track of the same place (or, for a format whose tracks need
// not be the disc's, in one stream over the disc).
std::string compare_data(const DiscRead &disc, const DiscRead &out, const Column &col)
{
    std::ostringstream diff;
    std::vector<const SectorRead *> stream;
    for (const TrackRead &o : out.tracks)
        for (const SectorRead &s : o.sectors) stream.push_back(&s);
    std::vector<bool> used(stream.size(), false);
    size_t at = 0;
    std::string why;
    for (const TrackRead &t : disc.tracks) {
        if (col.stream) {
            if (!holds_in_order(by_id(t), stream, at, why)) diff << where(t) << ": " << why << "\n";
            continue;
        }
        const TrackRead *o = find_track(out, t.cylinder, t.head);
        if (!o) {
            diff << where(t) << " is missing\n";
            continue;
        }
        std::vector<const SectorRead *> got;
        for (const SectorRead &s : o->sectors) got.push_back(&s);
        size_t k = 0;
        if (!holds_in_order(by_id(t), got, k, why)) diff << where(t) << ": " << why << "\n";
        for (; k < got.size(); ++k)
            if (!uniform_data(*got[k])) diff << where(t) << " gains data\n";
    }
    if (col.stream)
        for (; at < stream.size(); ++at)
            if (!uniform_data(*stream[at])) {
                diff << "the image holds data that was not on the disc\n";
                break;
            }
    return diff.str();
}

// The places of a disc's tracks in a track order (as the store walks go).
std::vector<std::pair<uint16_t, uint16_t>> track_order(const DiscRead &d, uint8_t order)
{
    uint16_t cylinders = 0, heads = 0;
    extent(d, cylinders, heads);
    std::vector<std::pair<uint16_t, uint16_t>> places;
    if (order == SIDES_OUTOUT) {
        for (uint16_t h = 0; h < heads; ++h)
            for (uint16_t c = 0; c < cylinders; ++c) places.emplace_back(c, h);
    } else if (order == SIDES_OUTBACK) {
        for (uint16_t h = 0; h < heads; h = uint16_t(h + 2)) {
            for (uint16_t c = 0; c < cylinders; ++c) places.emplace_back(c, h);
            if (h + 1 < heads)
                for (uint16_t c = cylinders; c-- > 0;) places.emplace_back(c, uint16_t(h + 1));
        }
    } else {
        for (uint16_t c = 0; c < cylinders; ++c)
            for (uint16_t h = 0; h < heads; ++h) places.emplace_back(c, h);
    }
    return places;
}

// A headerless image without a geometry: the file is every track back to
// back in the format's track order, each its sectors' data in ascending ID
// order.
std::string compare_stream(const DiscRead &disc, const std::string &file, uint8_t order)
{
    const Bytes got = tavtest::read_file(file);
    size_t at = 0;
    for (const auto &[c, h] : track_order(disc, order)) {
        const TrackRead *t = find_track(disc, c, h);
        if (!t) continue;
        for (const SectorRead *s : by_id(*t)) {
            const Bytes &want = s->variants[0];
            if (got.size() < at + want.size() ||
                !std::equal(want.begin(), want.end(), got.begin() + long(at)))
                return where(*t) + " sector " + std::to_string(s->id_sector) +
                       " is not where the stream has it";
            at += want.size();
        }
    }
    return at == got.size() ? "" : "the image holds bytes that were not on the disc";
}

// The size codes of a disc's sector IDs, which no sector read shows: the
// disc exported as its driver exports it, as (cylinder, head, ID sector,
// size code) for each sector.
using Code = std::tuple<uint16_t, uint16_t, uint8_t, uint8_t>;

int add_code(BlockStore *, uint16_t c, uint16_t h, SectorEntry *e, const TrackHeader *, void *into)
{
    static_cast<std::multiset<Code> *>(into)->insert({c, h, e->id_sector, e->size_code});
    return TAV_ERR_NONE;
}

int size_codes(const std::string &file, const char *type, std::multiset<Code> &codes)
{
    Disc d;
    int err = tav_open(&d.inst, file.c_str(), type, nullptr);
    if (err) return err;
    const DriverClass *cls = TAV_SLOT(d.inst, export_to_store);
    if (!cls) return TAV_ERR_NOT_SUPPORTED;
    BlockStore *store = nullptr;
    err = cls->export_to_store(d.inst, &store, nullptr);
    if (!err) err = vstore_foreach_sector(store, add_code, SIDES_ALT, &codes);
    if (store) vstore_close(&store);
    return err ? err : d.close();
}

// Every sector's size code is in the output (which may add filler sectors).
std::string compare_codes(const std::string &source, const std::string &output, const char *type)
{
    std::multiset<Code> want, got;
    if (size_codes(source, "vorn", want) || size_codes(output, type, got))
        return "the size codes cannot be read\n";
    for (const Code &c : want) {
        auto at = got.find(c);
        if (at == got.end())
            return "track " + std::to_string(std::get<0>(c)) + "/" +
                   std::to_string(std::get<1>(c)) + " sector " + std::to_string(std::get<2>(c)) +
                   " loses its size code " + std::to_string(std::get<3>(c)) + "\n";
        got.erase(at);
    }
    return "";
}

int read_output(const Column &col, const std::string &file, const DiscGeometry &named,
                DiscRead &out)
{
    if (col.read == ReadBack::by_ids) return read_disc(file, col.type, nullptr, out);
    // A headerless image read by a geometry: the sectors the image holds
    // (a short last track ends the file early).
    Disc d;
    int err = tav_open(&d.inst, file.c_str(), col.type, nullptr);
    if (err) return err;
    DiscGeometry g = named;
    if (col.read == ReadBack::by_format && (err = tav_get_geometry(d.inst, &g))) return err;
    err = read_by_geometry(d.inst, g, out, true);
    return err ? err : d.close();
}

// ------------------------------------------------------------ the matrix

enum class Outcome { kept, refused, broken };

struct CellResult {
    Outcome outcome = Outcome::broken;
    std::string detail;
};

CellResult run_cell(const Shape &shape, const Column &col, const std::string &dir)
{
    CellResult r;
    const std::string source = dir + "/" + shape.name + ".source.vorn";
    make_source(shape, source);
    DiscRead disc;
    if (read_disc(source, "vorn", nullptr, disc) != TAV_ERR_NONE) {
        r.detail = "the source cannot be read";
        return r;
    }
    DiscGeometry named{};
    {
        Disc in;
        if (tav_open(&in.inst, source.c_str(), "vorn", nullptr) == TAV_ERR_NONE)
            tav_get_geometry(in.inst, &named);
    }

    const std::string output = dir + "/" + shape.name + "." + col.type;
    testing::internal::CaptureStderr();
    int err = TAV_ERR_NONE;
    std::vector<uint8_t> created;
    {
        Disc in, out;
        err = tav_open(&in.inst, source.c_str(), "vorn", nullptr);
        if (!err) err = tav_create(&out.inst, output.c_str(), col.type, nullptr);
        if (!err) {
            created = tavtest::read_file(output);
            err = tav_convert(col.names_geometry ? &named : nullptr, in.inst, out.inst);
            const int closed = out.close();
            if (!err) err = closed;
        }
    }
    const std::string said = testing::internal::GetCapturedStderr();
    // What the create alone leaves, which is all a refused conversion may
    // leave: the file as the create made it (a header stamped with the time
    // of day, say), or as a create and close make it (where the driver had
    // not yet flushed what it wrote).
    const std::string fresh = dir + "/fresh." + col.type;
    {
        Disc out;
        if (tav_create(&out.inst, fresh.c_str(), col.type, nullptr) == TAV_ERR_NONE) out.close();
    }
    const std::vector<uint8_t> closed_fresh = tavtest::read_file(fresh);
    std::remove(fresh.c_str());

    if (err) {
        r.detail = said;
        if (!refusal_answer(err)) {
            r.detail = std::string("failed: ") + tav_strerror(err) + "\n" + said;
            return r;
        }
        if (said.find(output) == std::string::npos) {
            r.detail = "refused without naming the output: " + said;
            return r;
        }
        const std::vector<uint8_t> left = tavtest::read_file(output);
        if (left != created && left != closed_fresh) {
            r.detail = "refused after the output was changed: " + said;
            return r;
        }
        r.outcome = Outcome::refused;
        return r;
    }
    if (col.read == ReadBack::stream) {
        r.detail = compare_stream(disc, output, col.order);
    } else {
        DiscRead copy;
        err = read_output(col, output, named, copy);
        if (err) {
            r.detail = std::string("written, but it reads back with: ") + tav_strerror(err);
            return r;
        }
        r.detail =
            col.ids == Ids::none ? compare_data(disc, copy, col) : compare_ids(disc, copy, col);
        if (r.detail.empty() && col.ids != Ids::none)
            r.detail = compare_codes(source, output, col.type);
    }
    if (r.detail.empty()) r.outcome = Outcome::kept;
    return r;
}

// One test per output type; each runs every shape through it.
class ConversionMatrix : public ::testing::TestWithParam<Column> {};

TEST_P(ConversionMatrix, EveryShapeKeepsEverySectorOrIsRefused)
{
    const Column &col = GetParam();
    scratch::ScratchDir dir("tavrt", scratch::Temp::here);
    std::string cells;
    for (const Shape &shape : shapes()) {
        SCOPED_TRACE(std::string(col.type) + " / " + shape.name);
        const CellResult r = run_cell(shape, col, dir.path());
        const bool refuse = listed(col.refuses, shape.name);
        if (r.outcome == Outcome::broken)
            ADD_FAILURE() << r.detail.substr(0, r.detail.find('\n', r.detail.find('\n') + 1));
        else if (refuse)
            EXPECT_EQ(r.outcome, Outcome::refused) << "kept a disc the format cannot hold";
        else
            EXPECT_EQ(r.outcome, Outcome::kept) << "refused a disc it holds: " << r.detail;
        cells += std::string(" ") + shape.name + "=" +
                 (r.outcome == Outcome::kept ? "a" : r.outcome == Outcome::refused ? "b" : "X");
    }
    RecordProperty("cells", cells);
    // The disc every shape was written from is left; every output either
    // stands or was removed by the refusal's clean-up, and no temporary
    // file remains.
    for (const std::string &name : dir.entries())
        EXPECT_NE(name.rfind("VN", 0), 0u) << name << " was left behind";
}

std::string column_name(const ::testing::TestParamInfo<Column> &info) { return info.param.type; }

INSTANTIATE_TEST_SUITE_P(Types, ConversionMatrix, ::testing::ValuesIn(kColumns), column_name);

}  // namespace
