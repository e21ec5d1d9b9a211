// tavid: prints the diagnostic parse of image files.  For now it answers
// the information options and otherwise shows its usage.
#include <cstdio>

#include "options.h"

namespace {

constexpr char kProgramName[] = "TAVID";

int usage()
{
    std::fprintf(stderr,
                 "Syntax: \n      %s { options} dskimage \n\nOptions:\n"
                 "  -type <type>       Type of disk image file to read.\n"
                 "                     '%s -types' lists valid types.\n",
                 kProgramName, kProgramName);
    std::fputs("\nDefault type is autodetect.\n\n", stderr);
    std::fprintf(stderr, "eg: %s myfile.DSK\n    %s -type jv3 data.jv3\n", kProgramName,
                 kProgramName);
    return 1;
}

}  // namespace

int main(int argc, char **argv)
{
    if (handle_info_options(argc, argv) == 0) return 0;
    return usage();
}
