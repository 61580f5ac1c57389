// Takes the identity of the user given (its number also as the group's), as a
// program that user starts would have it, and saves settings.json and
// history.json into the folder given twice each, with the second of the
// contents in saved_contents.hpp. The data folder's log lines go to standard
// output. Ends with 0 when every save worked, 1 when one failed, 3 when the
// identity could not be taken.

#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "data_folder.hpp"
#include "platform/file.hpp"
#include "support/saved_contents.hpp"

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    std::filesystem::path folder = argv[1];
    auto user = static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10));
    if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0)
        return 3;
    platform::set_unlocked_write_handler(velmora::warn_unlocked_save);
    platform::set_durability_handler(velmora::warn_unflushed_save);
    velmora::HistoryStore history(folder / velmora::HISTORY_FILE_NAME, velmora::testing::saved_history(1));
    for (int i = 0; i < 2; ++i) {
        auto settings_saved = velmora::save_settings_file(folder, velmora::testing::saved_settings(1));
        auto history_saved = history.save();
        for (auto const* saved : { &settings_saved, &history_saved }) {
            if (!*saved) {
                std::fprintf(stderr, "%s\n", velmora::error_display(saved->error()).c_str());
                return 1;
            }
        }
    }
    return 0;
}
