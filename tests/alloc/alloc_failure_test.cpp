// Allocation failures at the C boundary: a whole conversion (open, create,
// convert, close) is run again and again, with allocation number
// 0, 1, 2, ... failing in turn.  Every run must answer the conversion's own
// result or TAV_ERR_OUT_OF_MEMORY, let no exception out, leak no memory and
// no descriptor, and leave no temporary file; a run that still succeeds
// must write exactly what a run without failures writes.
//
// Every allocation of a run is tried when TAV_ALLOC_FAIL_ALL is set in the
// environment; otherwise the first ones and then an even spread of the
// rest, so that the test stays quick.
#include <gtest/gtest.h>


#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "compress_testutil.h"
#include "config_env.h"
#include "failing_alloc.h"
#include "file_bytes.h"
#include "open_descriptors.h"
#include "programs_files.h"
#include "roundtrip_support.h"
#include "scratch_dir.h"
#include "tavrin/tavrin.h"

namespace {

// Runs below this number are all tried; of the rest about kSpread.
constexpr int64_t kEveryRunBelow = 100;
constexpr int64_t kSpread = 200;

struct Conversion {
    const char *name;
    const char *sample;       // under the samples directory; null: the FAT fixture
    const char *input_type;   // null: detected
    const char *output_type;
    const char *output_comp;  // null: none
};

// Each case goes through other loaders, writers and layers: the IMD loader
// and the text-form writer; the Teledisk advanced-compression expander, the
// Teledisk loader and a named block store; the Extended DSK loader and
// writer; the DiskCopy loader and writer; a JV3 disc that SAP cannot hold
// (the refusal); the Squeeze expander with a file that is no disc (the
// conversion fails by itself); a raw image with the geometry probe, the
// EDSK writer and Squeeze compression of the output.  Output formats that
// stamp the time of writing are left out: the bytes are compared.
const Conversion kConversions[] = {
    {"ImdToTextForm", "imd/digitex_MORTPAY.IMD", nullptr, "vornt", nullptr},
    {"AdvancedTelediskToVorn", "td0/fluxfox_sector_test_360k_adv.td0", nullptr, "vorn", nullptr},
    {"EdskToEdsk", "edsk/muckypaws_Appleby.dsk", nullptr, "edsk", nullptr},
    {"DiskCopyToDiskCopy", "dc42/LisaMandelbrot_sony.dc42", "dc42", "dc42", nullptr},
    {"Jv3ToSapRefused", "jv3/xtrs_cpmutil.dsk", "jv3", "sap", nullptr},
    {"SqueezedFileToVorn", "squeeze/80un_555-ic.bqs", nullptr, "vorn", nullptr},
    {"FatImageToSqueezedEdsk", nullptr, nullptr, "edsk", "sq"},
};

void PrintTo(const Conversion &c, std::ostream *os) { *os << c.name; }

std::string test_name(const testing::TestParamInfo<Conversion> &info)
{
    return info.param.name;
}

// The library's messages are taken, not printed: a run that fails on
// purpose should not fill the test log.  One of them matters: a changed
// disc whose compressed file could not be written is kept in a temporary
// file under a name, and the message says so.  (No allocation here: this
// runs inside the window.)
bool kept_announced = false;
void take_message(const char *text)
{
    if (std::strstr(text, " is kept in ")) kept_announced = true;
}

class AllocationFailure : public testing::TestWithParam<Conversion> {
protected:
    void SetUp() override
    {
        const Conversion &c = GetParam();
        if (c.sample) {
            input_ = std::string(TAV_SAMPLES_DIR) + "/" + c.sample;
            if (!std::filesystem::exists(input_)) GTEST_SKIP() << "sample missing: " << input_;
        } else {
            input_ = dir_.file("fat360.img");
            tavtest::write_file(input_, tavtest::make_fat_image(tavtest::kFat360));
        }
        output_ = dir_.file("out");
        tav_set_message_func(take_message);
    }
    void TearDown() override { tav_set_message_func(nullptr); }

    // One conversion as the converter program makes it.
    int convert()
    {
        const Conversion &c = GetParam();
        return roundtrip::convert_file(input_, c.input_type, output_, c.output_type,
                                       c.output_comp, nullptr);
    }

    // Runs the conversion with allocation fail_at failing; every fault
    // found is added to faults.
    failing_alloc::Outcome attempt(int64_t fail_at, int expected, std::vector<std::string> *faults)
    {
        std::error_code ignored;
        std::filesystem::remove(output_, ignored);
        const int fds = tavtest::open_descriptors();
        const std::vector<std::string> before = scratch::file_names(dir_.path());

        kept_announced = false;
        failing_alloc::open_window(fail_at);
        int err = TAV_ERR_NONE;
        bool escaped = false;
        try {
            err = convert();
        } catch (...) {
            escaped = true;
        }
        failing_alloc::Outcome outcome = failing_alloc::close_window();
        if (!faults) return outcome;

        const std::string at = "allocation " + std::to_string(fail_at) +
                               (outcome.failed ? " (" + outcome.failed_site + ")" : "") + ": ";
        if (escaped) faults->push_back(at + "an exception left the library");
        if (outcome.overflow) faults->push_back(at + "too many live blocks to follow");
        if (outcome.leaked) {
            std::string sites;
            for (const std::string &s : outcome.leak_sites) sites += " " + s;
            faults->push_back(at + std::to_string(outcome.leaked) + " blocks leaked, from" + sites);
        }
        const int fds_after = tavtest::open_descriptors();
        if (fds_after != fds)
            faults->push_back(at + std::to_string(fds_after - fds) + " descriptors leaked");
        if (dir_.temp_files() != 0) {
            if (!kept_announced) faults->push_back(at + "a temporary file was left");
            for (const auto &e : std::filesystem::directory_iterator(dir_.tmp()))
                std::filesystem::remove(e.path(), ignored);
        }
        std::vector<std::string> after = scratch::file_names(dir_.path());
        after.erase(std::remove(after.begin(), after.end(), "out"), after.end());
        if (after != before) faults->push_back(at + "a file was left beside the images");
        const bool allowed =
            err == expected || (outcome.failed && err == TAV_ERR_OUT_OF_MEMORY);
        if (!allowed)
            faults->push_back(at + "answered " + std::to_string(err) + " (" + tav_strerror(err) +
                              ")");
        if (!escaped && err == TAV_ERR_NONE && tavtest::read_file(output_) != reference_)
            faults->push_back(at + "succeeded, but wrote other bytes");
        return outcome;
    }

    std::string input_, output_;
    std::vector<uint8_t> reference_;
    ConfigEnv config_;
    scratch::ScratchDir dir_{"tavalloc"};
};

TEST_P(AllocationFailure, EveryFailedAllocationIsAnsweredCleanly)
{
    // A first run brings process-wide state into being (the configuration
    // files read once, the tables of the temporary names); the second gives
    // the result and the output every later run must match.
    attempt(-1, TAV_ERR_NONE, nullptr);
    std::filesystem::remove(output_);
    const int expected = convert();
    reference_ = tavtest::read_file(output_);
    const failing_alloc::Outcome clean = attempt(-1, expected, nullptr);
    const auto total = static_cast<int64_t>(clean.allocations);
    ASSERT_GT(total, 0);

    const bool every = std::getenv("TAV_ALLOC_FAIL_ALL") != nullptr;
    const int64_t step = every || total <= kEveryRunBelow
                             ? 1
                             : std::max<int64_t>(1, (total - kEveryRunBelow) / kSpread);
    std::vector<std::string> faults;
    int64_t tried = 0;
    for (int64_t n = 0; n < total; n += (n < kEveryRunBelow ? 1 : step), ++tried) {
        const failing_alloc::Outcome outcome = attempt(n, expected, &faults);
        if (!outcome.failed) break;   // this run needed fewer allocations
    }
    std::string list;
    for (size_t i = 0; i < faults.size() && i < 40; ++i) list += "\n  " + faults[i];
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults in " << tried << " runs of "
                                << total << " allocations:" << list;
    // A run without failures still reaches the same end.
    std::vector<std::string> none;
    attempt(-1, expected, &none);
    EXPECT_TRUE(none.empty()) << (none.empty() ? "" : none.front());
}

INSTANTIATE_TEST_SUITE_P(Conversions, AllocationFailure, testing::ValuesIn(kConversions),
                         test_name);

}  // namespace
