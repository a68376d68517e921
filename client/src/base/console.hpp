// What a program of karvo's sets up about its console and process before anything else runs.
#pragma once

#include <string>
#include <vector>

namespace karvo::console {

// Standard input and output carry bytes as they are (on Windows: binary mode, no CRLF
// translation, UTF-8 output), and closing the console, signing out or shutting down the system
// arrives as SIGTERM, the way a POSIX system tells a process to stop.
void prepare();

// The command-line arguments in UTF-8 (on Windows from the UTF-16 command line, whatever the
// code page).
std::vector<std::string> arguments(int argc, char** argv);

}  // namespace karvo::console
