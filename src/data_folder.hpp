#pragma once
// The data folder as each save finds it: made when it is missing, the shared
// temporary folder's fallback claimed again before every write, and what a
// save could not do said in the log, once.

#include <filesystem>
#include <optional>
#include <string_view>

#include "error.hpp"
#include "platform/file.hpp"

namespace velmora {

// The start's claim on <tmp>/velmora, in the temporary folder every user
// shares: answers the folder when it is the user's alone (made 0700 when
// missing), or when nothing there could be made either; else logs why and
// answers an empty path, no data folder. The folder answered is remembered:
// every later save into it claims it again, since a cleaner may remove it and
// someone else put their own, or a link, in its place.
std::filesystem::path claim_fallback(const std::filesystem::path& fallback);

// Writes a data file whole (platform::write_file_atomically) into its folder,
// which is made 0700 when missing. A save into the remembered fallback claims
// it first, and one that finds it no longer the user's alone writes nothing
// and answers Io with why. A failed save is logged once for each file and
// cause, naming the file and what the system answered, however often later
// saves run into the same cause; the first save of that file that works again
// says so.
Result<void> save_data_file(const std::filesystem::path& file, std::string_view text);

// The platform's unlocked-write handler: logs, once for each file and cause,
// that the file's saves go on without taking turns, and why.
void warn_unlocked_save(const std::filesystem::path& file, const platform::MissingTurn& missing);

// The platform's durability handler, installed as the program is loaded: logs,
// once for each file and cause, that a save of the file worked but may be lost
// in a power cut (its folder could not be opened or flushed), naming the
// folder and what the system answered; the first save of that file that is
// flushed again says so.
void warn_unflushed_save(const std::filesystem::path& file, const std::optional<platform::UnflushedRename>& unflushed);

}
