// Our IMD files of PC discs, read back by MAME's floptool.
#include "imddsk_oracle.h"

TEST(ImdOracle, FloptoolReadsOurImdFiles) { imddsk::check_with_floptool("imd", "imd", true); }
