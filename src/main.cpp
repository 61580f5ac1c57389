/*
 * Hands control to velmora::run, which never returns.
 */
#include "lib.hpp"

int main()
{
    velmora::run();
}
