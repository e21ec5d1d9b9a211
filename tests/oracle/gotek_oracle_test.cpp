// tavgotek checked against dosfstools and mtools: collections are built by
// laying images made by mkfs.fat and mformat into 1536K (and 1024K) slots,
// and every row of the listing must say what minfo and mlabel say of the
// slot's own image, while mdir must read the same image out of the
// collection at the slot's offset.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include <unistd.h>

#include "gotek_collection.h"
#include "oracle_tool.h"
#include "programs_files.h"
#include "run_program.h"

namespace {

using tavtest::ProgramResult;
using tavtest::RunOptions;
using tavtest::ScratchDir;

std::string fit(std::string text, size_t width)
{
    text.resize(width, ' ');
    return text;
}

std::vector<std::string> split(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1)
        parts.push_back(text.substr(start, end - start));
    parts.push_back(text.substr(start));
    return parts;
}

// What the oracle tools say of one image.
struct OracleView {
    std::string oem, boot_label, fs_type, dir_label;
    unsigned kilobytes = 0;
    bool operator==(const OracleView &) const = default;
};

void PrintTo(const OracleView &v, std::ostream *os)
{
    *os << v.kilobytes << "K|" << v.fs_type << "|" << v.oem << "|" << v.boot_label << "|"
        << v.dir_label;
}

// How the image of one slot is made: a command that creates it and,
// optionally, a second one that changes it.
struct SlotImage {
    std::vector<std::string> make;  // tool name, then its arguments; "@" is the image
    std::vector<std::string> then;  // a second command on the image, or empty
};

class GotekOracleTest : public testing::Test {
protected:
    void SetUp() override
    {
        TAVTEST_REQUIRE_TOOLS("mkfs.fat", "mformat", "minfo", "mlabel", "mdir", "mcopy");
        tavtest::write_text(dir_.file("mtoolsrc"), "");
        tavtest::write_text(dir_.file("hello.txt"), "Hello from the oracle test.\n");
    }

    ProgramResult run(const std::string &tool, const std::vector<std::string> &args)
    {
        RunOptions options;
        options.env = {{"MTOOLSRC", dir_.file("mtoolsrc")}, {"MTOOLS_SKIP_CHECK", "1"},
                       {"LC_ALL", "C"},  {"HOME", dir_.path()},
                       {"TAVRIN", std::nullopt}, {"TMP", dir_.path()}};
        options.cwd = dir_.path();
        const std::string program =
            tool == "tavgotek" ? tavtest::program_path("tavgotek") : tavtest::find_tool(tool);
        return tavtest::run_program(program, args, options);
    }

    // Runs a command of a SlotImage with "@" standing for the image.
    void run_on(const std::vector<std::string> &command, const std::string &image)
    {
        std::vector<std::string> args(command.begin() + 1, command.end());
        for (std::string &arg : args)
            if (arg == "@") arg = image;
        ProgramResult r = run(command[0], args);
        ASSERT_EQ(r.exit_code, 0) << command[0] << ": " << r.err;
    }

    OracleView oracle_view(const std::string &image)
    {
        OracleView view;
        ProgramResult info = run("minfo", {"-i", image, "::"});
        EXPECT_EQ(info.exit_code, 0) << info.err;
        unsigned sectors = 0;
        for (const std::string &line : split(info.out, '\n')) {
            auto quoted = [&](const char *key, std::string &out) {
                if (line.rfind(key, 0) == 0 && line.size() > std::string(key).size())
                    out = line.substr(std::string(key).size(),
                                      line.size() - std::string(key).size() - 1);
            };
            quoted("banner:\"", view.oem);
            quoted("disk label=\"", view.boot_label);
            quoted("disk type=\"", view.fs_type);
            if (line.rfind("small size: ", 0) == 0) sectors = std::stoul(line.substr(12));
        }
        view.kilobytes = sectors / 2;
        ProgramResult label = run("mlabel", {"-s", "-i", image, "::"});
        EXPECT_EQ(label.exit_code, 0) << label.err;
        // " Volume label is NAME", or "... is Long name (abbr=SHORTNAME  )"
        // when the label has a long name beside its directory entry.
        view.dir_label = fit("", 11);
        for (const char *is : {"(abbr=", "Volume label is "}) {
            size_t at = label.out.find(is);
            if (at == std::string::npos) continue;
            at += std::string(is).size();
            size_t end = label.out.find_first_of(is[0] == '(' ? ")" : "\n", at);
            view.dir_label = fit(label.out.substr(at, end - at), 11);
            break;
        }
        return view;
    }

    // Builds the collection, lists it and checks each row against its slot.
    void check_collection(const std::vector<SlotImage> &slots, size_t slot_size,
                          const std::vector<std::string> &options)
    {
        std::vector<std::vector<uint8_t>> images;
        std::vector<OracleView> views;
        for (size_t i = 0; i < slots.size(); ++i) {
            const std::string name = "slot" + std::to_string(i) + ".img";
            run_on(slots[i].make, name);
            run_on({"mcopy", "-i", "@", "hello.txt", "::HELLO.TXT"}, name);
            if (!slots[i].then.empty()) run_on(slots[i].then, name);
            images.push_back(tavtest::read_file(dir_.file(name)));
            ASSERT_LE(images.back().size(), slot_size);
            views.push_back(oracle_view(name));
        }
        tavtest::write_file(dir_.file("coll.img"), tavtest::make_collection(images, slot_size));

        std::vector<std::string> args = options;
        args.insert(args.end(), {"-last", std::to_string(slots.size()), "coll.img"});
        ProgramResult listing = run("tavgotek", args);
        ASSERT_EQ(listing.exit_code, 0) << listing.err;
        std::vector<std::string> lines = split(listing.out, '\n');
        ASSERT_EQ(lines.size(), slots.size() + 4) << listing.out;  // heading, header, rows, ""

        for (size_t i = 0; i < slots.size(); ++i) {
            SCOPED_TRACE("slot " + std::to_string(i));
            std::vector<std::string> row = split(lines[2 + i], '\t');
            ASSERT_EQ(row.size(), 6u) << lines[2 + i];
            OracleView listed;
            listed.kilobytes = static_cast<unsigned>(std::stoul(row[1]));
            listed.fs_type = row[2];
            listed.oem = row[3];
            listed.boot_label = row[4];
            listed.dir_label = row[5];
            EXPECT_EQ(row[1].back(), 'K');
            EXPECT_EQ(listed, views[i]) << lines[2 + i];

            // The collection at the slot's offset is the slot's image.
            const std::string in_collection = "coll.img@@" + std::to_string(i * slot_size);
            EXPECT_EQ(oracle_view(in_collection), views[i]);
            ProgramResult there = run("mdir", {"-i", in_collection, "::"});
            ProgramResult alone = run("mdir", {"-i", "slot" + std::to_string(i) + ".img", "::"});
            EXPECT_EQ(there.exit_code, 0) << there.err;
            EXPECT_NE(there.out.find("HELLO"), std::string::npos) << there.out;
            EXPECT_EQ(there.out, alone.out);
        }
        // Past the last image: no size column.
        EXPECT_EQ(lines[2 + slots.size()].substr(7, 2), "\t\t");
    }

    ScratchDir dir_;
};

TEST_F(GotekOracleTest, RowsOfA1440KCollectionMatchEachSlot)
{
    check_collection(
        {
            {{"mkfs.fat", "-C", "-n", "VOLONE", "-i", "1234ABCD", "@", "1440"}, {}},
            // No volume name: the boot sector says NO NAME and the directory
            // has no label entry.
            {{"mkfs.fat", "-C", "@", "1440"}, {}},
            {{"mformat", "-C", "-f", "1440", "-v", "MTOOLSVOL", "-i", "@", "::"}, {}},
            // A 720K disc in a 1536K slot.
            {{"mkfs.fat", "-C", "-n", "SEVENTWENTY", "@", "720"}, {}},
            // mlabel keeps a lower-case boot label and an upper-case
            // directory label.
            {{"mkfs.fat", "-C", "-n", "OLD", "@", "1440"}, {"mlabel", "-i", "@", "::lower case"}},
        },
        tavtest::kGotekSlot1440, {});
}

TEST_F(GotekOracleTest, RowsOfA720KCollectionMatchEachSlot)
{
    check_collection(
        {
            {{"mkfs.fat", "-C", "-n", "FIRST720", "@", "720"}, {}},
            {{"mformat", "-C", "-f", "720", "-v", "SECOND", "-i", "@", "::"}, {}},
            {{"mkfs.fat", "-C", "-n", "THIRD", "@", "720"}, {"mlabel", "-i", "@", "::Relabel"}},
        },
        tavtest::kGotekSlot720, {"-720"});
}

}  // namespace
