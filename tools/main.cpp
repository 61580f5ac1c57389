// Build-time generators of the application context:
//   shell_gen assets <folder> <out.cpp>
//   shell_gen permissions <capability.json> <catalogue folder> <out.cpp> <out.json>
//   shell_gen context <velmora.conf.json> <16x16 icon png> <128x128 icon png> <out.cpp> [--dev]

#include <cstdio>
#include <exception>
#include <string>

#include "generators.hpp"

int main(int argc, char** argv)
{
    try {
        std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "assets" && argc == 4)
            return gen::embed_assets(argv[2], argv[3]);
        if (mode == "permissions" && argc == 6)
            return gen::resolve_permissions(argv[2], argv[3], argv[4], argv[5]);
        if (mode == "context" && (argc == 6 || argc == 7))
            return gen::make_context(argv[2], argv[3], argv[4], argv[5], argc == 7 && std::string(argv[6]) == "--dev");
    } catch (std::exception const& e) {
        std::fprintf(stderr, "shell_gen: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: shell_gen assets|permissions|context …\n");
    return 2;
}
