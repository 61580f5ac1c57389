// The key-value store: JSON files in the application-data folder, each opened as a
// resource the page refers to by number.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "common.hpp"
#include "platform/file.hpp"
#include "platform/folder.hpp"
#include "shell/plugins.hpp"

namespace shell::plugins {

namespace {

namespace fsys = std::filesystem;

// One open store: the absolute file it is saved to and its contents, which are kept as a JSON
// object.
struct Store {
    fsys::path file;
    nlohmann::json data = nlohmann::json::object();
};

// A missing, unreadable, malformed or non-object file all give an empty object. Parsing with
// exceptions off returns a discarded value on bad input, and that value is not an object.
nlohmann::json read_json(fsys::path const& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return nlohmann::json::object();
    auto value = nlohmann::json::parse(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), nullptr, false);
    return value.is_object() ? value : nlohmann::json::object();
}

// The platform's atomic save, as for the program's own files: never through
// whatever stands at the temporary's name, and never half a store after a crash.
bool save(Store const& store)
{
    // The folders are created first so the atomic write has a directory to place its file in; if
    // that fails, nothing is written.
    if (!platform::create_private_folders(store.file.parent_path()))
        return false;
    // Saved as JSON indented by two spaces, replacing the whole file.
    return platform::write_file_atomically(store.file, store.data.dump(2)).has_value();
}

class StorePlugin final : public Plugin {
public:
    std::string_view name() const override { return "store"; }
    bool handle(PluginCall& call) override
    {
        // One mutex covers every command, so the map of stores and their contents are changed by
        // one call at a time.
        std::lock_guard lock(m_mutex);
        if (call.command == "load" || call.command == "get_store") {
            auto path = detail::string_arg(call, "path");
            if (!path)
                return true;
            // Store names stay inside the application-data folder.
            fsys::path relative(*path);
            auto normal = relative.lexically_normal();
            // Refuses absolute paths, paths that normalise to nothing, and paths that climb out.
            // For example, 'a/../../x' normalises to '../x' and is refused, while 'a/../b.json'
            // becomes 'b.json'.
            if (relative.is_absolute() || normal.empty() || *normal.begin() == "..") {
                call.responder.reject(fmt::format("invalid store path: {}", *path));
                return true;
            }
            auto dir = call.app.app_data_dir();
            if (!dir) {
                call.responder.reject(dir.error().message);
                return true;
            }
            auto file = *dir / normal;
            // A file that is already open returns its existing id, so loading the same store twice
            // shares one resource, including its unsaved changes.
            for (auto const& [rid, store] : m_stores)
                if (store.file == file) {
                    call.responder.resolve(rid);
                    return true;
                }
            // get_store only looks among open stores and never reads the file; it answers null if
            // the store is not open.
            if (call.command == "get_store") {
                call.responder.resolve(nullptr);
                return true;
            }
            // Ids count up from 1 and are never handed out twice in the plug-in's life.
            auto rid = m_next++;
            m_stores[rid] = Store { file, read_json(file) };
            call.responder.resolve(rid);
            return true;
        }
        static const std::vector<std::string> known { "set", "get", "has", "delete", "clear", "reset", "keys", "values", "entries",
            "length", "reload", "save" };
        if (std::find(known.begin(), known.end(), call.command) == known.end())
            return false;
        // A missing or non-integer rid finds nothing and is rejected as invalid.
        auto rid = call.args.value("rid", nlohmann::json());
        auto it = rid.is_number_integer() ? m_stores.find(rid.get<std::int64_t>()) : m_stores.end();
        if (it == m_stores.end()) {
            call.responder.reject("resource id is invalid");
            return true;
        }
        auto& store = it->second;
        // A missing key reads as the empty string, which then acts as an ordinary key.
        auto key = call.args.value("key", std::string());
        auto const& cmd = call.command;
        // Changes stay in memory until save. reload discards them by rereading the file, and clear
        // and reset only empty the memory copy.
        if (cmd == "set") {
            store.data[key] = call.args.value("value", nlohmann::json());
            call.responder.resolve(nullptr);
        } else if (cmd == "get") {
            // get answers [value, true] or [null, false], so a stored null can be told apart from
            // an absent key.
            call.responder.resolve(store.data.contains(key) ? nlohmann::json::array({ store.data[key], true })
                                                            : nlohmann::json::array({ nullptr, false }));
        } else if (cmd == "has") {
            call.responder.resolve(store.data.contains(key));
        } else if (cmd == "delete") {
            call.responder.resolve(store.data.erase(key) > 0);
        } else if (cmd == "clear" || cmd == "reset") {
            store.data = nlohmann::json::object();
            call.responder.resolve(nullptr);
        } else if (cmd == "keys" || cmd == "values" || cmd == "entries") {
            auto out = nlohmann::json::array();
            for (auto const& [k, v] : store.data.items())
                out.push_back(cmd == "keys" ? nlohmann::json(k) : cmd == "values" ? v : nlohmann::json::array({ k, v }));
            call.responder.resolve(out);
        } else if (cmd == "length") {
            call.responder.resolve(store.data.size());
        } else if (cmd == "reload") {
            store.data = read_json(store.file);
            call.responder.resolve(nullptr);
        } else {
            // Only save touches the disk; the failure message names the file but not the cause.
            save(store) ? call.responder.resolve(nullptr) : call.responder.reject(fmt::format("failed to write {}", store.file.string()));
        }
        return true;
    }

private:
    std::mutex m_mutex;
    // Open stores by id; an entry stays for as long as the plug-in lives.
    std::map<std::int64_t, Store> m_stores;
    std::int64_t m_next = 1;
};

}

std::shared_ptr<Plugin> store() { return std::make_shared<StorePlugin>(); }

}
