// Compresses every file under a folder with Brotli into a generated asset table,
// keyed by its URL path ("/index.html", "/assets/…").

#include <algorithm>
#include <filesystem>
#include <vector>

#include <brotli/encode.h>
#include <fmt/format.h>

#include "emit.hpp"
#include "generators.hpp"

namespace gen {

namespace {

std::vector<std::uint8_t> compress(std::string const& body)
{
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(body.size()) + 16);
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, body.size(),
            reinterpret_cast<std::uint8_t const*>(body.data()), &size, out.data()))
        throw std::runtime_error("brotli compression failed");
    out.resize(size);
    return out;
}

}

int embed_assets(std::string const& dir, std::string const& output)
{
    namespace fs = std::filesystem;
    std::vector<fs::path> files;
    for (auto const& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file())
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());

    std::string arrays, rows;
    std::size_t index = 0;
    for (auto const& file : files) {
        auto key = "/" + fs::relative(file, dir).generic_string();
        auto body = read_all(file.string());
        auto packed = compress(body);
        arrays += fmt::format("const std::uint8_t asset_{}[] = {};\n", index, byte_list(packed));
        rows += fmt::format("    {{ {}, {{ asset_{}, {} }}, {} }},\n", literal(key), index, packed.size(), body.size());
        ++index;
    }
    std::string source = "// Generated from the interface build; do not edit.\n#include <cstdint>\n#include <span>\n\n"
                         "#include \"shell/context.hpp\"\n\nnamespace {\n\n"
        + arrays;
    if (index == 0)
        source += "const shell::Asset* const table = nullptr;\n\n}\n\nnamespace shell::generated {\n"
                  "std::span<const Asset> assets() { return {}; }\n}\n";
    else
        source += "const shell::Asset table[] = {\n" + rows + "};\n\n}\n\nnamespace shell::generated {\n"
                  "std::span<const Asset> assets() { return table; }\n}\n";
    return write_if_changed(output, source) ? 0 : 1;
}

}
