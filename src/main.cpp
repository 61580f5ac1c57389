#include "lib.hpp"

int main(int argc, char** argv)
{
    velmora::run(argc, argv);
}
