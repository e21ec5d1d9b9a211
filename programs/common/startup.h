// Process start-up shared by the four programs.
#ifndef TAVRIN_PROGRAMS_STARTUP_H
#define TAVRIN_PROGRAMS_STARTUP_H

// Called first by every main.  Output to a closed pipe (`tavid x | head`)
// then fails as a write error instead of killing the process before it has
// closed its discs, so no temporary store outlives the program.
void program_startup();

#endif
