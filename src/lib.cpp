#include "lib.hpp"

#include <cstdio>
#include <cstdlib>

namespace velmora {

void run(int, char**)
{
    // The desktop shell and the program's hooks are wired in as they land.
    std::fputs("velmora: the desktop shell is not built yet\n", stderr);
    std::exit(EXIT_FAILURE);
}

}
