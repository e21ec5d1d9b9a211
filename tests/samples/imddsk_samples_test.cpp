// Real IMD, DSK and EDSK images written by other tools: each opens, and
// converts to every format of these drivers and back without a changed
// sector.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "imddsk_support.h"
#include "tavrin/tavrin.h"

using namespace imddsk;

namespace {

struct Sample {
    const char *file;     // under the samples folder
    const char *driver;   // the class that opens it
};

const Sample kSamples[] = {
    {"imd/digitex_MORTPAY.IMD", "imd"},
    {"imd/ibc_OASIS_MU_CADET_CACHE.imd", "imd"},
    {"cpcemu_dsk/cpcrogue_rogue.dsk", "dsk"},
    {"edsk/muckypaws_Appleby.dsk", "edsk"},
    {"edsk/muckypaws_8kSectAndSpeedlock.dsk", "edsk"},
};

const char *const kFormats[] = {"imd", "dsk", "edsk"};

std::string sample_path(const char *file) { return std::string(TAV_SAMPLES_DIR) + "/" + file; }

bool exists(const std::string &path) { return std::filesystem::is_regular_file(path); }

// The samples that are in the samples folder.
std::vector<Sample> present_samples()
{
    std::vector<Sample> present;
    for (const Sample &s : kSamples)
        if (exists(sample_path(s.file))) present.push_back(s);
    return present;
}

// The first few differences between two views, or "" when they agree.
std::string differences(const DiscView &a, const DiscView &b)
{
    std::ostringstream out;
    int shown = 0;
    if (a.size() != b.size()) out << a.size() << " tracks against " << b.size() << "\n";
    for (size_t t = 0; t < a.size() && t < b.size() && shown < 5; ++t) {
        const TrackView &x = a[t], &y = b[t];
        if (x.cylinder != y.cylinder || x.head != y.head || x.sectors.size() != y.sectors.size()) {
            out << "track " << x.cylinder << "/" << x.head << " against " << y.cylinder << "/"
                << y.head << ", " << x.sectors.size() << " sectors against " << y.sectors.size()
                << "\n";
            ++shown;
            continue;
        }
        for (size_t s = 0; s < x.sectors.size() && shown < 5; ++s) {
            if (x.sectors[s] == y.sectors[s]) continue;
            const SectorView &p = x.sectors[s], &q = y.sectors[s];
            out << "track " << x.cylinder << "/" << x.head << " sector " << s << ": id "
                << int(p.c) << "," << int(p.h) << "," << int(p.s) << "," << int(p.n) << " st "
                << int(p.st1) << "," << int(p.st2) << " len " << p.data.size() << " against id "
                << int(q.c) << "," << int(q.h) << "," << int(q.s) << "," << int(q.n) << " st "
                << int(q.st1) << "," << int(q.st2) << " len " << q.data.size()
                << (p.data == q.data ? "" : ", data differ") << "\n";
            ++shown;
        }
    }
    return out.str();
}

// IMD keeps three status marks: no data, deleted data and data error (which
// it cannot tell apart by field); other bits of ST1 and ST2 are not held.
DiscView as_imd_holds_it(DiscView view)
{
    for (TrackView &t : view)
        for (SectorView &s : t.sectors) {
            const uint8_t error = (s.st1 | s.st2) & 0x20;
            s.st2 = (uint8_t)((s.st2 & 0x40) | error);
            s.st1 &= 0x04;
        }
    return view;
}

// Writes the view's disc (exported from `from`) with driver, reads it back.
int convert(BlockStore *from, const std::string &path, const char *driver, DiscView &view,
            StorePtr &store)
{
    std::remove(path.c_str());
    int err = write_image(path, driver, from);
    if (err) return err;
    if ((err = open_export(path, driver, store))) return err;
    return view_store(store.get(), view);
}

}  // namespace

TEST(ImdDskSamples, DetectionFindsTheDriver)
{
    const std::vector<Sample> present = present_samples();
    for (const Sample &s : present) {
        const std::string path = sample_path(s.file);
        SCOPED_TRACE(s.file);
        DiscPtr d;
        ASSERT_EQ(open_disc(d, path, nullptr), TAV_ERR_NONE);
        EXPECT_STREQ(tav_driver_name(d.get()), s.driver);
    }
    if (present.empty()) GTEST_SKIP() << "no samples in " << TAV_SAMPLES_DIR;
}

// An IMD file whose signature line reads "IMDU" rather than "IMD " is not
// taken for an IMD file.
TEST(ImdDskSamples, NonStandardImdSignatureIsRejected)
{
    const std::string path = sample_path("imd/digitex_ADC6BOOT.IMD");
    if (!exists(path)) GTEST_SKIP() << path << " not present";
    DiscPtr d;
    EXPECT_EQ(open_disc(d, path, "imd"), TAV_ERR_DISC_REJECTED);
}

TEST(ImdDskSamples, EveryFormatAndBackKeepsEverySector)
{
    const std::vector<Sample> present = present_samples();
    for (const Sample &s : present) {
        const std::string path = sample_path(s.file);
        SCOPED_TRACE(s.file);
        ScratchDir dir;
        DiscPtr d;
        ASSERT_EQ(open_disc(d, path, s.driver), TAV_ERR_NONE);
        StorePtr original;
        ASSERT_EQ(export_store(d.get(), original), TAV_ERR_NONE);
        DiscView want;
        ASSERT_EQ(view_store(original.get(), want), TAV_ERR_NONE);
        ASSERT_FALSE(want.empty());

        for (const char *format : kFormats) {
            SCOPED_TRACE(std::string("as ") + format);
            DiscView there, back;
            StorePtr there_store, back_store;
            testing::internal::CaptureStderr();
            int err = convert(original.get(), dir.file(std::string("there.") + format), format,
                              there, there_store);
            std::string message = testing::internal::GetCapturedStderr();
            if (err == TAV_ERR_READ_ONLY && std::string(format) == "dsk") {
                // Plain DSK holds only discs whose tracks all look alike.
                EXPECT_NE(message.find("EDSK format is required"), std::string::npos);
                continue;
            }
            ASSERT_EQ(err, TAV_ERR_NONE) << message;
            ASSERT_EQ(convert(there_store.get(), dir.file(std::string("back.") + s.driver),
                              s.driver, back, back_store),
                      TAV_ERR_NONE);
            const bool via_imd = std::string(format) == "imd";
            const DiscView &expect = via_imd ? as_imd_holds_it(want) : want;
            EXPECT_EQ(differences(expect, via_imd ? as_imd_holds_it(there) : there), "");
            EXPECT_EQ(differences(expect, via_imd ? as_imd_holds_it(back) : back), "");
        }
    }
    if (present.empty()) GTEST_SKIP() << "no samples in " << TAV_SAMPLES_DIR;
}
