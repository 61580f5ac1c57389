// File-system access for the page, within the grant's scope only. The program's
// grant gives the scope no path, so every path is refused.

#include <filesystem>
#include <fstream>
#include <iterator>

#include "common.hpp"
#include "shell/plugins.hpp"

namespace shell::plugins {

namespace {

namespace fsys = std::filesystem;

class FsPlugin final : public Plugin {
public:
    std::string_view name() const override { return "fs"; }
    bool handle(PluginCall& call) override
    {
        // Every listed command is claimed here, so each is answered by this plug-in with a refusal
        // or an error rather than passed on. run itself serves only exists, mkdir, read_dir,
        // read_file and read_text_file.
        static const std::vector<std::string> known { "mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
            "read_text_file_lines_next", "exists", "write_file", "write_text_file", "remove", "rename", "copy_file", "stat" };
        if (std::find(known.begin(), known.end(), call.command) == known.end())
            return false;
        auto path = detail::string_arg(call, "path");
        // The call is taken as already answered by string_arg when the argument is missing, so
        // returning true here only stops the work.
        if (!path)
            return true;
        // The scope is checked against the lexically normalised form, so 'a/../b' is judged and
        // used as 'b'. The same normal form is what run then opens.
        auto normal = fsys::path(*path).lexically_normal().string();
        // With no scope at all, or one that does not admit the path, the call is refused, quoting
        // the path as the page gave it.
        if (!call.scope || !scope_admits(*call.scope, "path", normal)) {
            call.responder.reject(fmt::format("forbidden path: {}", *path));
            return true;
        }
        run(call, normal);
        return true;
    }

private:
    static void run(PluginCall& call, std::string const& path)
    {
        // The error_code overloads turn filesystem failures into rejections instead of exceptions.
        // For exists, a failure simply resolves false.
        std::error_code ec;
        if (call.command == "exists") {
            call.responder.resolve(fsys::exists(path, ec));
        } else if (call.command == "mkdir") {
            fsys::create_directories(path, ec);
            ec ? call.responder.reject(ec.message()) : call.responder.resolve(nullptr);
        } else if (call.command == "read_dir") {
            auto entries = nlohmann::json::array();
            // If the directory cannot be opened, the loop runs zero times and ec is set, so the
            // rejection below replaces the empty list.
            for (auto const& entry : fsys::directory_iterator(path, ec))
                entries.push_back({ { "name", entry.path().filename().string() }, { "isDirectory", entry.is_directory() },
                    { "isFile", entry.is_regular_file() }, { "isSymlink", entry.is_symlink() } });
            ec ? call.responder.reject(ec.message()) : call.responder.resolve(entries);
        } else if (call.command == "read_text_file" || call.command == "read_file") {
            std::ifstream in(path, std::ios::binary);
            if (!in) {
                call.responder.reject(fmt::format("failed to open file at path: {}", path));
                return;
            }
            // Both reads take the whole file in binary mode. read_text_file resolves the bytes as
            // a string, and read_file resolves them as a byte array.
            std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (call.command == "read_text_file")
                call.responder.resolve(body);
            else
                call.responder.resolve(std::vector<std::uint8_t>(body.begin(), body.end()));
        } else {
            // Known commands with no branch above, such as write_file or stat, are rejected by
            // name.
            call.responder.reject(fmt::format("{} is not available", call.command));
        }
    }
};

}

std::shared_ptr<Plugin> fs() { return std::make_shared<FsPlugin>(); }

}
