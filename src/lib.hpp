#pragma once

namespace velmora {

// Configures the shell, builds the application and hands the main thread to
// its event loop. The process exits from within the loop.
[[noreturn]] void run(int argc, char** argv);

}
