// Our plain and Extended DSK files of PC discs, read back by MAME's
// floptool.  Its CPC DSK reader lays every track out at double density, so
// the 1.44M disc is checked through the library only.
#include "imddsk_oracle.h"

TEST(DskOracle, FloptoolReadsOurPlainDskFiles) { imddsk::check_with_floptool("dsk", "dsk", false); }

TEST(DskOracle, FloptoolReadsOurEdskFiles) { imddsk::check_with_floptool("edsk", "dsk", false); }
