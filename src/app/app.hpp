// app/app.hpp: the program's start-up, called by main().
#pragma once

namespace mk::app {

// Runs the program with its command-line arguments; returns the process exit code.
int run(int argc, char** argv);

}  // namespace mk::app
