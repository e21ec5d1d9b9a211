/*
 * Makes the whole process ignore SIGPIPE.
 */
#include "startup.h"

#include <csignal>

void program_startup()
{
    // Programs started through exec inherit the ignored signal.
    std::signal(SIGPIPE, SIG_IGN);
}
