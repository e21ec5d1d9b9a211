// The drivers that work on their image file directly, on a file they may
// only read: every read and the export work, every change is refused with
// the code the driver names for it, and the file keeps every byte.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "direct_support.h"
#include "tavrin/driver.h"
#include "tavrin/formats.h"
#include "tavrin/store.h"

namespace direct_test {
namespace {

struct ReadOnlyCase {
    const char *type;
    int format;             // the built-in format the disc is read with; -1: the driver's own
    int import_refusal;     // what an import answers
    const char *option;     // an option set before the close, or null
    int close_result;       // what the close answers
};

// An import that does not refuse a read-only disc at once fails at its first
// byte (the overwrite with 0xE5) with the system's refusal; the others
// answer TAV_ERR_READ_ONLY.  A YDSK option set is taken in memory, and the
// header that holds it cannot reach the file at the close.
const ReadOnlyCase kCases[] = {
    {"logical", FMT_PCW720, TAV_ERR_SYSTEM, nullptr, TAV_ERR_NONE},
    {"myz80", -1, TAV_ERR_SYSTEM, nullptr, TAV_ERR_NONE},
    {"simh", -1, TAV_ERR_READ_ONLY, nullptr, TAV_ERR_NONE},
    {"ydsk", FMT_PCW720, TAV_ERR_READ_ONLY, "FS:CP/M:OFF", TAV_ERR_SYSTEM},
};

int geometry_of(DriverInstance *inst, const ReadOnlyCase &c, DiscGeometry *g)
{
    if (c.format < 0) return tav_get_geometry(inst, g);
    return tav_get_format(c.format, g, nullptr, nullptr);
}

TEST(DirectReadOnly, ReadsAndExportsButRefusesEveryChange)
{
    for (const ReadOnlyCase &c : kCases) {
        SCOPED_TRACE(c.type);
        TempDir dir;
        const std::string path = dir.file("ro.img");
        DiscGeometry g{};
        Bytes first;
        {
            Disc d;
            ASSERT_EQ(d.create(path, c.type), TAV_ERR_NONE);
            ASSERT_EQ(geometry_of(d.inst, c, &g), TAV_ERR_NONE);
            first = pattern(g.secsize, 0, 0, g.secbase);
            ASSERT_EQ(tav_write_sector(d.inst, &g, first.data(), 0, 0, g.secbase), TAV_ERR_NONE);
            // The last sector too: the file then holds the whole disc.
            const uint16_t c_last = g.cylinders - 1, h_last = g.heads - 1;
            const uint16_t s_last = g.secbase + g.sectors - 1;
            const Bytes last = pattern(g.secsize, c_last, h_last, s_last);
            ASSERT_EQ(tav_write_sector(d.inst, &g, last.data(), c_last, h_last, s_last),
                      TAV_ERR_NONE);
            ASSERT_EQ(d.close(), TAV_ERR_NONE);
        }
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        ASSERT_EQ(chmod(path.c_str(), 0444), 0);
        const Bytes before = read_file(path);

        const tavtest::ChildChecks r = tavtest::check_unprivileged([&] {
            setenv("TMP", "/tmp", 1);  // somewhere the export's store may go
            Disc d;
            ASSERT_EQ(d.open(path, c.type), TAV_ERR_NONE);
            DiscGeometry og{};
            ASSERT_EQ(geometry_of(d.inst, c, &og), TAV_ERR_NONE);
            Bytes buf(og.secsize);
            EXPECT_EQ(tav_read_sector(d.inst, &og, buf.data(), 0, 0, og.secbase), TAV_ERR_NONE);
            EXPECT_EQ(buf, first);
            EXPECT_EQ(tav_write_sector(d.inst, &og, buf.data(), 0, 0, og.secbase),
                      TAV_ERR_READ_ONLY);
            // At the start of the file, and past its end, where a format would
            // first extend it.
            const DriverClass *fmt = TAV_SLOT(d.inst, format_track);
            ASSERT_NE(fmt, nullptr);
            for (uint16_t cylinder : {uint16_t(0), og.cylinders})
                EXPECT_EQ(fmt->format_track(d.inst, &og, cylinder, 0, nullptr, 0x40),
                          TAV_ERR_READ_ONLY)
                    << "cylinder " << cylinder;
            uint8_t status = 0x81 | 0x20;
            EXPECT_EQ(TAV_SLOT(d.inst, drive_status)->drive_status(d.inst, &og, 0, &status), 0);
            EXPECT_EQ(status, 0x81 | 0x20 | 0x40);

            Store s;
            ASSERT_EQ(d.export_store(&s.store, &og), TAV_ERR_NONE);
            errno = 0;
            EXPECT_EQ(d.import_store(s.store, &og), c.import_refusal);
            if (c.import_refusal == TAV_ERR_SYSTEM) {
                EXPECT_EQ(errno, EACCES);
            }
            if (c.option) {
                EXPECT_EQ(tav_option_set(d.inst, c.option, 3), TAV_ERR_NONE);
            }
            EXPECT_EQ(d.close(), c.close_result);
        });
        if (r == tavtest::ChildChecks::skipped) GTEST_SKIP() << "the child skipped";
        EXPECT_EQ(r, tavtest::ChildChecks::passed);
        EXPECT_EQ(read_file(path), before);
    }
}

}  // namespace
}  // namespace direct_test
