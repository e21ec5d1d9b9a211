// tavgotek: lists the disc images of a Gotek collection.  For now it answers
// the information options and otherwise shows its usage.
#include <cstdio>

#include "options.h"

namespace {

constexpr char kProgramName[] = "TAVGOTEK";

int usage()
{
    std::fprintf(stderr,
                 "Syntax: \n      %s { options} dskimage \n\nOptions:\n"
                 "  -720        Device uses 720k (SFRM72-TU100K) disc images\n"
                 "  -first <n>  First image to list (default is 0)\n"
                 "  -last <n>   Last image to list (default is 999)\n",
                 kProgramName);
    std::fprintf(stderr, "eg: %s /dev/sdh1\n    %s -last 99 imagefile \n", kProgramName,
                 kProgramName);
    return 1;
}

}  // namespace

int main(int argc, char **argv)
{
    if (handle_info_options(argc, argv) == 0) return 0;
    return usage();
}
