#pragma once

namespace orvalen::app {

// The whole program: returns the process exit status.
int run_application(int argc, char** argv);

}  // namespace orvalen::app
