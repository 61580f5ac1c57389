// OS information for the page.

#include <sys/utsname.h>

#include <clocale>
#include <cstdlib>

#include "common.hpp"
#include "shell/plugins.hpp"

namespace shell::plugins {

namespace {

// "es_ES.UTF-8" -> "es-ES"; nothing for the C locale.
nlohmann::json bcp47_locale()
{
    // Checked in POSIX precedence: LC_ALL overrides LC_MESSAGES, which overrides LANG. Empty
    // values count as unset and are skipped.
    char const* names[] = { "LC_ALL", "LC_MESSAGES", "LANG" };
    for (auto const* name : names) {
        char const* value = std::getenv(name);
        if (!value || !*value)
            continue;
        std::string locale = value;
        // Drops the codeset and modifier, so 'es_ES.UTF-8@euro' becomes 'es_ES', and the loop
        // below then makes it 'es-ES'.
        locale = locale.substr(0, locale.find_first_of(".@"));
        // C and POSIX name no language, so the answer is null rather than a look at the next
        // variable.
        if (locale == "C" || locale == "POSIX")
            return nullptr;
        for (auto& c : locale)
            if (c == '_')
                c = '-';
        return locale;
    }
    return nullptr;
}

class OsPlugin final : public Plugin {
public:
    std::string_view name() const override { return "os"; }
    bool handle(PluginCall& call) override
    {
        // uname runs for every command, even those that do not use it. Zero-initialising the
        // struct means unfilled fields read as empty strings.
        utsname info {};
        uname(&info);
        // arch, version and hostname come from uname's machine, release and nodename fields. The
        // other answers are fixed values for Linux.
        if (call.command == "arch")
            call.responder.resolve(std::string(info.machine));
        else if (call.command == "exe_extension")
            call.responder.resolve("");
        else if (call.command == "family")
            call.responder.resolve("unix");
        else if (call.command == "locale")
            call.responder.resolve(bcp47_locale());
        else if (call.command == "os_type" || call.command == "platform")
            call.responder.resolve("linux");
        else if (call.command == "version")
            call.responder.resolve(std::string(info.release));
        else if (call.command == "hostname")
            call.responder.resolve(std::string(info.nodename));
        else
            return false;
        return true;
    }
};

}

std::shared_ptr<Plugin> os() { return std::make_shared<OsPlugin>(); }

}
