// Whole-disc conversion over test-only driver classes: a source whose export
// builds a store as each case asks, and a destination whose import records
// what the store held when it arrived.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/handle_internal.h"
#include "geometry_builder.h"
#include "programs_files.h"
#include "same_geometry.h"
#include "tavrin/store.h"
#include "tavrin/tavrin.h"
#include "tavrin/vorn.h"

using namespace tavrin;

namespace {

// What the source's export puts into its new store, and how the source
// answers the geometry query.
struct SourceSetup {
    std::optional<std::string> creator;
    std::optional<DiscGeometry> geometry;
    std::optional<CpmParams> dpb;
    int export_result = TAV_ERR_NONE;
    bool export_leaves_store = true;
    int probe_result = TAV_ERR_NONE;
    DiscGeometry probed{};
    // Tracks the store holds: cylinders of one head, each of so many
    // sectors of one length (none when cylinders is 0).
    uint16_t track_cylinders = 0, track_sectors = 0, track_length = 0, track_heads = 1;
};

// What the destination's import saw.
struct ImportSeen {
    bool called = false;
    std::string creator;  // "" when the store had none
    DiscGeometry geometry{};
    CpmParams dpb{};
    // Kept for comparing addresses, not for reading: it shows whether the caller's own pointer was
    // passed on.
    const DiscGeometry *geometry_arg = nullptr;
    // Set by the test beforehand, unlike the fields above: it is the answer that the import gives.
    int result = TAV_ERR_NONE;
};

// The driver slots are plain function pointers and cannot carry test state, so the fakes share
// these globals. SetUp resets them, and a test must set g_source before it converts.
SourceSetup g_source;
ImportSeen g_import;
const DiscGeometry *g_export_geometry_arg = nullptr;

// These three touch no file, so the names given to open and create need not exist and the scratch
// directory stays empty unless a conversion leaves something there.
int fake_open(DriverInstance *, const char *, DumpFn) { return TAV_ERR_NONE; }
int fake_create(DriverInstance *, const char *) { return TAV_ERR_NONE; }
int fake_close(DriverInstance *) { return TAV_ERR_NONE; }

// Fills the geometry even when it fails, as a query may.
int fake_probe(DriverInstance *, DiscGeometry *g)
{
    *g = g_source.probed;
    return g_source.probe_result;
}

int fake_export(DriverInstance *, BlockStore **out, const DiscGeometry *g)
{
    g_export_geometry_arg = g;
    *out = nullptr;
    int err = vstore_create(out, nullptr, VSTORE_TYPE_DSK2);
    if (err) return err;
    if (g_source.creator) vstore_put_creator(*out, g_source.creator->c_str());
    if (g_source.geometry) vstore_put_geometry(*out, &*g_source.geometry);
    if (g_source.dpb) vstore_put_dpb(*out, &*g_source.dpb);
    for (uint16_t c = 0; c < g_source.track_cylinders; ++c)
    for (uint16_t h = 0; h < g_source.track_heads; ++h) {
        TrackHeader *t = vstore_alloc_track_header(g_source.track_sectors);
        for (uint16_t k = 0; t && k < t->count; ++k) {
            t->sectors[k].id_sector = static_cast<uint8_t>(k + 1);
            t->sectors[k].size_code = tav_size_to_psh(g_source.track_length);
            t->sectors[k].data_length = g_source.track_length;
            t->sectors[k].filler = 0xE5;
        }
        if (t) vstore_put_track_header(*out, t, c, h);
        std::free(t);
    }
    if (g_source.export_result != TAV_ERR_NONE && !g_source.export_leaves_store)
        vstore_close(out);
    return g_source.export_result;
}

// Copies what it needs out of the store while the call lasts and leaves the store open, since
// deleting it is the converter's task.
int fake_import(DriverInstance *, BlockStore *src, const DiscGeometry *g)
{
    g_import.called = true;
    g_import.geometry_arg = g;
    char *creator = nullptr;
    vstore_get_creator(src, &creator);
    // The string belongs to the caller of vstore_get_creator, so it is copied before being freed.
    g_import.creator = creator ? creator : "";
    std::free(creator);
    vstore_get_geometry(src, &g_import.geometry);
    vstore_get_dpb(src, &g_import.dpb);
    return g_import.result;
}

// Builds a class with the few slots that conversion uses and leaves the others null. The
// initializer is positional, so its values must stay in the order of DriverClass's fields. The
// decltype parameters tie each slot to the signature of its fake.
constexpr DriverClass make_class(const char *names, decltype(&fake_export) exporter,
                                 decltype(&fake_import) importer, const DriverClass *parent,
                                 decltype(&fake_probe) probe)
{
    return DriverClass{sizeof(DriverInstance), parent, names, "test class", fake_open,
                       fake_create, fake_close, nullptr, nullptr, nullptr, probe, nullptr,
                       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr, exporter, importer};
}

// The names string ends in two zero bytes, the written one and the literal's own.
const DriverClass kSource = make_class("src\0", fake_export, nullptr, nullptr, fake_probe);
const DriverClass kDest = make_class("dst\0", nullptr, fake_import, nullptr, nullptr);
// Inherit the slots through the parent chain.
const DriverClass kSourceChild = make_class("srcchild\0", nullptr, nullptr, &kSource, fake_probe);
// Has no import itself, so a conversion into it works only if the lookup climbs to kDest.
const DriverClass kDestChild = make_class("dstchild\0", nullptr, nullptr, &kDest, nullptr);
// Can be opened and created but has neither export nor import and no parent to find them in, which
// makes it the unsupported case on either side.
const DriverClass kBare = make_class("bare\0", nullptr, nullptr, nullptr, nullptr);

const DriverClass *const kClasses[] = {&kSource, &kDest, &kSourceChild, &kDestChild, &kBare,
                                       nullptr};

std::vector<std::string> g_reports;
int g_report_ends = 0;

// Stores a copy of the text, so the list does not depend on how long the message pointer stays
// valid.
void record_report(const char *message) { g_reports.emplace_back(message); }
void record_report_end() { ++g_report_ends; }

// Fixes the arguments that these cases do not vary, so geometries differ in their shape alone.
DiscGeometry geometry(uint16_t cylinders, uint16_t heads, uint16_t sectors, uint16_t secsize)
{
    return tavtest::mfm_geometry(cylinders, heads, sectors, secsize, RATE_SD, 0x2A, 0x52);
}

class ConvertTest : public testing::Test {
protected:
    void SetUp() override
    {
        g_source = SourceSetup{};
        // Overrides the successful default of SourceSetup: a test that does not ask for a probe
        // must not receive a geometry from one.
        g_source.probe_result = TAV_ERR_NOT_SUPPORTED;
        g_import = ImportSeen{};
        g_export_geometry_arg = nullptr;
        g_reports.clear();
        g_report_ends = 0;
        tav_set_report_funcs(record_report, record_report_end);
    }
    void TearDown() override
    {
        // Handles that a test has already closed are null and are passed over, so tests may close
        // discs themselves.
        close(src_);
        close(dst_);
        // Takes the recorders out again so that they do not stay installed for later tests.
        tav_set_report_funcs(nullptr, nullptr);
    }

    // Overwrites both handles, so a test that calls it repeatedly must close the previous pair
    // first.
    void open_discs(const char *source = "src", const char *dest = "dst")
    {
        ASSERT_EQ(tav_open_list(kClasses, &src_, "in", source, "none", nullptr, nullptr), 0);
        ASSERT_EQ(tav_create_list(kClasses, &dst_, "out", dest, "none"), 0);
    }
    // Takes the pointer by reference so that tav_close can clear the fixture's own handle, not a
    // copy.
    static void close(DriverInstance *&disc)
    {
        if (disc) tav_close(&disc);
    }
    // No temporary store may outlive a conversion.
    void expect_no_temporary_files() { EXPECT_TRUE(tmp_.entries().empty()); }

    // Temporary stores are made in this directory, which is how a store left behind becomes
    // visible.
    scratch::ScratchDir tmp_{"tavtest", scratch::Temp::here};   // TMP as well
    DriverInstance *src_ = nullptr;
    DriverInstance *dst_ = nullptr;
};

TEST_F(ConvertTest, CreatorIsKeptOrSetAndProgressIsReported)
{
    open_discs();
    // With a geometry in the store the failing probe set by SetUp plays no part.
    g_source.geometry = geometry(40, 1, 9, 512);
    ASSERT_EQ(tav_convert(nullptr, src_, dst_), 0);
    EXPECT_EQ(g_import.creator, "TAVRIN " TAVRIN_VERSION);
    // Compares the whole list, so a missing, extra or reordered message fails the test.
    EXPECT_EQ(g_reports, (std::vector<std::string>{"Reading source file...", "Setting creator info",
                                                   "Checking geometry", "Checking DPB",
                                                   "Writing destination...", "Cleaning up"}));
    EXPECT_EQ(g_report_ends, 1);

    // The same two handles serve a second conversion; this time the store has a creator, which
    // must not be replaced.
    g_source.creator = "OTHER TOOL 2.0";
    ASSERT_EQ(tav_convert(nullptr, src_, dst_), 0);
    EXPECT_EQ(g_import.creator, "OTHER TOOL 2.0");
    expect_no_temporary_files();
}

TEST_F(ConvertTest, GeometryRecordIsCompletedOnlyWhenMissing)
{
    // The three geometries differ from one another, so the recorded one tells which source it came
    // from.
    const DiscGeometry stored = geometry(80, 2, 9, 512);
    const DiscGeometry chosen = geometry(40, 1, 10, 512);
    const DiscGeometry probed = geometry(80, 1, 16, 256);
    const DiscGeometry zero{};
    // Sectors and sector size are valid here, to show that zero cylinders and heads are enough to
    // make the record count as missing.
    DiscGeometry no_cylinders_or_heads = geometry(0, 0, 9, 512);
    struct Case {
        const char *what;
        std::optional<DiscGeometry> in_store;
        const DiscGeometry *chosen;
        int probe_result;
        DiscGeometry expected;
    };
    const Case cases[] = {
        {"stored geometry wins over a chosen one", stored, &chosen, TAV_ERR_NONE, stored},
        {"stored geometry wins over the probe", stored, nullptr, TAV_ERR_NONE, stored},
        {"no record: the chosen geometry", std::nullopt, &chosen, TAV_ERR_NONE, chosen},
        {"no record: the probed geometry", std::nullopt, nullptr, TAV_ERR_NONE, probed},
        {"zero cylinders and heads count as missing", no_cylinders_or_heads, nullptr,
         TAV_ERR_NONE, probed},
        {"failed probe: nothing recorded", std::nullopt, nullptr, TAV_ERR_NOT_SUPPORTED, zero},
    };
    open_discs();
    for (const Case &c : cases) {
        g_source.geometry = c.in_store;
        g_source.probe_result = c.probe_result;
        g_source.probed = probed;
        // Cleared so that the last case, which expects a zero geometry, cannot be met or spoiled
        // by values from the case before.
        g_import = ImportSeen{};
        g_export_geometry_arg = nullptr;
        // Success is required even when the probe fails: having no geometry to record does not
        // stop a conversion.
        ASSERT_EQ(tav_convert(c.chosen, src_, dst_), 0) << c.what;
        EXPECT_TRUE(tavtest::same_geometry(g_import.geometry, c.expected)) << c.what;
        // The caller's geometry reaches both operations in every case.
        EXPECT_EQ(g_export_geometry_arg, c.chosen) << c.what;
        // A null choice must arrive as null, even where a probed geometry went into the store.
        EXPECT_EQ(g_import.geometry_arg, c.chosen) << c.what;
    }
    expect_no_temporary_files();
}

// A probed geometry is recorded only when it agrees with the stored tracks
// (the first track's sector count and length), widened to every cylinder
// and head that holds a track; a boot sector taken for something it is not
// gives way to the geometry the tracks give, and its filesystem options
// build no parameter block.
TEST_F(ConvertTest, AProbeThatContradictsTheTracksGivesWayToThem)
{
    const DiscGeometry agrees = geometry(40, 1, 10, 512);
    DiscGeometry type18 = geometry(69, 2, 65, 32768);
    type18.sidedness = SIDES_OUTOUT;
    const DiscGeometry other_length = geometry(40, 1, 10, 256);
    const DiscGeometry fewer_cylinders = geometry(20, 1, 10, 512);
    const struct {
        const char *what;
        DiscGeometry probed;
        uint16_t track_heads;
        uint16_t cylinders, heads, sectors, secsize, dsm;
    } cases[] = {
        {"a probe that agrees", agrees, 1, 40, 1, 10, 512, 174},
        {"another sector count", type18, 1, 40, 1, 10, 512, 0},
        {"another sector length", other_length, 1, 40, 1, 10, 512, 0},
        {"tracks beyond its cylinders", fewer_cylinders, 1, 40, 1, 10, 512, 174},
        {"tracks beyond its heads", agrees, 2, 40, 2, 10, 512, 174},
    };
    for (const auto &c : cases) {
        open_discs();
        ASSERT_EQ(tav_option_store(src_, "FS:CP/M:DSM", 174, 1), 0);
        ASSERT_EQ(tav_option_store(src_, "FS:CP/M:DRM", 63, 1), 0);
        g_source.track_cylinders = 40;
        g_source.track_heads = c.track_heads;
        g_source.track_sectors = 10;
        g_source.track_length = 512;
        g_source.probe_result = TAV_ERR_NONE;
        g_source.probed = c.probed;
        ASSERT_EQ(tav_convert(nullptr, src_, dst_), 0) << c.what;
        EXPECT_EQ(g_import.geometry.cylinders, c.cylinders) << c.what;
        EXPECT_EQ(g_import.geometry.heads, c.heads) << c.what;
        EXPECT_EQ(g_import.geometry.sectors, c.sectors) << c.what;
        EXPECT_EQ(g_import.geometry.secsize, c.secsize) << c.what;
        EXPECT_EQ(g_import.dpb.dsm, c.dsm) << c.what;
        close(src_);
        close(dst_);
    }
    expect_no_temporary_files();
}

TEST_F(ConvertTest, ParameterBlockIsBuiltFromGeometryAndFilesystemOptions)
{
    open_discs();
    g_source.geometry = geometry(40, 2, 9, 512);
    const struct {
        const char *name;
        int16_t value;
    } options[] = {{"FS:CP/M:BSH", 4},   {"FS:CP/M:BLM", 15},  {"FS:CP/M:EXM", 0x101},
                   {"FS:CP/M:DSM", 174}, {"FS:CP/M:DRM", 63},  {"FS:CP/M:AL0", 0xC0},
                   {"FS:CP/M:AL1", 0},   {"FS:CP/M:CKS", 16},  {"FS:CP/M:OFF", 1}};
    for (const auto &o : options) ASSERT_EQ(tav_option_store(src_, o.name, o.value, 1), 0);

    ASSERT_EQ(tav_convert(nullptr, src_, dst_), 0);
    const CpmParams &d = g_import.dpb;
    EXPECT_EQ(d.spt, 36);  // 9 sectors of four 128-byte records
    // This and the next value come from the 512-byte sector size, 128 << 2, with the mask 4 - 1 =
    // 3; no option supplies them.
    EXPECT_EQ(d.psh, 2);
    EXPECT_EQ(d.phm, 3);
    EXPECT_EQ(d.bsh, 4);
    EXPECT_EQ(d.blm, 15);
    EXPECT_EQ(d.exm, 1);  // low 8 bits
    EXPECT_EQ(d.dsm, 174);
    EXPECT_EQ(d.drm, 63);
    EXPECT_EQ(d.al0, 0xC0);
    EXPECT_EQ(d.al1, 0);
    EXPECT_EQ(d.cks, 16);
    EXPECT_EQ(d.off, 1);
}

TEST_F(ConvertTest, ParameterBlockCasesThatBuildNothingOrKeepTheStoredOne)
{
    // SPT 40 and DSM 100 differ from the 36 and 174 that a rebuild would give, so a replaced block
    // shows.
    CpmParams stored{};
    stored.spt = 40;
    stored.dsm = 100;
    stored.drm = 31;
    stored.bsh = 3;
    // BSH and OFF are set to show that they do not save a block whose three deciding fields are
    // zero.
    CpmParams hollow{};  // SPT, DSM and DRM zero: counts as missing
    hollow.bsh = 7;
    hollow.off = 2;
    struct Case {
        const char *what;
        std::optional<DiscGeometry> in_store;
        int probe_result;
        std::optional<CpmParams> dpb;
        bool options;
        uint16_t expected_spt, expected_dsm;
        // Used by the cases that name no geometry of their own. A block wrongly built from it
        // would have SPT 9 * 4 = 36, so the failing queries cannot pass by chance.
        DiscGeometry probed = geometry(40, 1, 9, 512);
    };
    const Case cases[] = {
        {"stored block is kept", geometry(40, 1, 9, 512), TAV_ERR_NONE, stored, true, 40, 100},
        {"hollow block is rebuilt", geometry(40, 1, 9, 512), TAV_ERR_NONE, hollow, true, 36, 174},
        {"no sectors per track", geometry(40, 1, 0, 512), TAV_ERR_NONE, std::nullopt, true, 0, 0},
        {"zero sector size", geometry(40, 1, 9, 0), TAV_ERR_NONE, std::nullopt, true, 0, 0},
        {"no DSM and DRM options", geometry(40, 1, 9, 512), TAV_ERR_NONE, std::nullopt, false,
         0, 0},
        // The query fails after leaving a plausible geometry behind: no
        // block may be built from it.
        {"failed geometry query", std::nullopt, TAV_ERR_DISC_UNSUITABLE, std::nullopt, true, 0,
         0},
        {"failed boot-sector probe", std::nullopt, TAV_ERR_NOT_SUPPORTED, std::nullopt, true, 0,
         0},
        // The store's record keeps 8 bits of the sector count, but the
        // probed geometry that the block is built from has all 16.
        {"records per track beyond 16 bits", std::nullopt, TAV_ERR_NONE, std::nullopt, true, 0,
         0, geometry(40, 1, 600, 16384)},
    };
    for (const Case &c : cases) {
        // Options live on the source handle, so each case gets new discs; otherwise the case
        // without options would inherit them.
        open_discs();
        if (c.options) {
            // DSM and DRM are all the options given, and they suffice for the hollow block to be
            // rebuilt.
            ASSERT_EQ(tav_option_store(src_, "FS:CP/M:DSM", 174, 1), 0);
            ASSERT_EQ(tav_option_store(src_, "FS:CP/M:DRM", 63, 1), 0);
        }
        g_source.geometry = c.in_store;
        g_source.dpb = c.dpb;
        g_source.probe_result = c.probe_result;
        g_source.probed = c.probed;
        // Having no parameter block to write is not an error, so each case still converts.
        ASSERT_EQ(tav_convert(nullptr, src_, dst_), 0) << c.what;
        EXPECT_EQ(g_import.dpb.spt, c.expected_spt) << c.what;
        EXPECT_EQ(g_import.dpb.dsm, c.expected_dsm) << c.what;
        close(src_);
        close(dst_);
    }
    expect_no_temporary_files();
}

TEST_F(ConvertTest, MissingOperationsAreNotSupportedAndReportNothing)
{
    const struct {
        const char *source, *dest;
        int expected;
    } cases[] = {
        {"bare", "dst", TAV_ERR_NOT_SUPPORTED},
        {"src", "bare", TAV_ERR_NOT_SUPPORTED},
        {"src", "src", TAV_ERR_NOT_SUPPORTED},      // no import up the chain
        {"srcchild", "dstchild", TAV_ERR_NONE},     // both found at the parents
    };
    for (const auto &c : cases) {
        open_discs(c.source, c.dest);
        g_source.geometry = geometry(40, 1, 9, 512);
        // Emptied for each pair, so that messages from one conversion are not counted against the
        // next.
        g_reports.clear();
        EXPECT_EQ(tav_convert(nullptr, src_, dst_), c.expected) << c.source << " " << c.dest;
        if (c.expected != TAV_ERR_NONE) {
            // No message at all means that both operations were looked up before the export began.
            EXPECT_TRUE(g_reports.empty());
        }
        close(src_);
        close(dst_);
    }
    // The loop closed its last pair, and each null check needs one valid handle on the other side.
    open_discs();
    EXPECT_EQ(tav_convert(nullptr, nullptr, dst_), TAV_ERR_BAD_POINTER);
    EXPECT_EQ(tav_convert(nullptr, src_, nullptr), TAV_ERR_BAD_POINTER);
}

TEST_F(ConvertTest, FailuresAreReturnedAndTheStoreIsAlwaysDeleted)
{
    open_discs();
    g_source.geometry = geometry(40, 1, 9, 512);

    // The first round returns an error together with a store that must be deleted, the second an
    // error with the store already closed.
    for (bool leaves_store : {true, false}) {
        g_source.export_result = TAV_ERR_IMAGE_CORRUPT;
        g_source.export_leaves_store = leaves_store;
        g_report_ends = 0;
        EXPECT_EQ(tav_convert(nullptr, src_, dst_), TAV_ERR_IMAGE_CORRUPT);
        EXPECT_FALSE(g_import.called);
        // The end of reporting is signalled on failure too, once per conversion; the counter is
        // reset for each round.
        EXPECT_EQ(g_report_ends, 1);
        expect_no_temporary_files();
    }

    g_source.export_result = TAV_ERR_NONE;
    // Now the export succeeds and the import fails, so the store exists in full when the error
    // comes back.
    g_import.result = TAV_ERR_READ_ONLY;
    EXPECT_EQ(tav_convert(nullptr, src_, dst_), TAV_ERR_READ_ONLY);
    // The flag was still false after both export failures, so it can only have been set by this
    // conversion.
    EXPECT_TRUE(g_import.called);
    expect_no_temporary_files();
}

}  // namespace
