// Saves settings.json and history.json into the folder given, over and over,
// each time with the other of the two contents in saved_contents.hpp, until it
// is killed. As it starts saving it writes one byte to standard output. Ends
// with 1 if a save fails.

#include <unistd.h>

#include <filesystem>

#include "platform/testing/file_seams.hpp"
#include "support/saved_contents.hpp"

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    std::filesystem::path folder = argv[1];
    platform::testing::set_lock_wait(velmora::testing::TURN_WAIT_LIMIT);
    velmora::AppSettings settings[] = { velmora::testing::saved_settings(0), velmora::testing::saved_settings(1) };
    velmora::HistoryStore history[] = {
        { folder / velmora::HISTORY_FILE_NAME, velmora::testing::saved_history(0) },
        { folder / velmora::HISTORY_FILE_NAME, velmora::testing::saved_history(1) },
    };
    if (::write(STDOUT_FILENO, "r", 1) != 1)
        return 1;
    for (unsigned i = 0;; ++i) {
        if (!velmora::save_settings_file(folder, settings[i % 2]) || !history[i % 2].save())
            return 1;
    }
}
