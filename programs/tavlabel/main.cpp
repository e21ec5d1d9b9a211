// tavlabel: shows and sets the labels of a disc.  For now it answers the
// information options and otherwise shows its usage.
#include <cstdio>

#include "options.h"

namespace {

constexpr char kProgramName[] = "TAVLABEL";

int usage()
{
    std::fprintf(stderr,
                 "Syntax: \n      %s { options } dskimage\n\nOptions are:\n"
                 "    -oemid <text>     : Set OEM identifier\n"
                 "    -fsid <text>      : Set filesystem ID\n"
                 "    -label <text>     : Set disk label in boot sector and root directory\n"
                 "    -bootlabel <text> : Set disk label in boot sector only\n"
                 "    -dirlabel <text>  : Set disk label in root directory only\n",
                 kProgramName);
    std::fputs("\nDefault type is autodetect.\n\n", stderr);
    std::fprintf(stderr, "eg: %s myfile.DSK\n    %s -label 'Boot floppy' myfile.DSK \n",
                 kProgramName, kProgramName);
    return 1;
}

}  // namespace

int main(int argc, char **argv)
{
    if (handle_info_options(argc, argv) == 0) return 0;
    return usage();
}
