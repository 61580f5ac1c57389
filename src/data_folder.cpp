#include "data_folder.hpp"

#include <mutex>
#include <set>

#include "platform/file.hpp"
#include "platform/folder.hpp"
#include "shell/log.hpp"

namespace velmora {

namespace {

constexpr std::string_view TARGET = "velmora_lib";

std::string refusal_text(const platform::FolderRefusal& refusal)
{
    using Reason = platform::FolderRefusal::Reason;
    switch (refusal.reason) {
    case Reason::Missing: return refusal.error.message();
    case Reason::SymbolicLink: return "es un enlace simbólico";
    case Reason::NotAFolder: return "no es un directorio";
    case Reason::OtherOwner: return fmt::format("pertenece a otro usuario (uid {})", refusal.owner);
    case Reason::WritableByOthers: return fmt::format("otros usuarios pueden escribir en él (permisos {:04o})", refusal.mode);
    }
    return "?";
}

// The fallback the start took, which saves claim again.
class ClaimedFallback {
public:
    void set(std::filesystem::path folder)
    {
        std::lock_guard lock(m_mutex);
        m_folder = std::move(folder);
    }
    bool is(const std::filesystem::path& folder) const
    {
        std::lock_guard lock(m_mutex);
        return !m_folder.empty() && folder == m_folder;
    }

private:
    mutable std::mutex m_mutex;
    std::filesystem::path m_folder;
};

ClaimedFallback& claimed_fallback()
{
    static ClaimedFallback claimed;
    return claimed;
}

// A save that writes nothing for a reason the user can mend: in the log, and
// as the save's answer.
AppError refused_save(const std::filesystem::path& file, std::string description)
{
    shell::log::warn(TARGET, "no se guarda {}: {}", file.string(), description);
    return AppError::io(std::move(description));
}

Result<void> prepare_folder(const std::filesystem::path& file)
{
    auto folder = file.parent_path();
    if (folder.empty())
        return {};
    if (!claimed_fallback().is(folder)) {
        if (auto made = platform::create_private_folders(folder); !made)
            return std::unexpected(AppError::io(made.error()));
        return {};
    }
    auto claimed = platform::claim_private_folder(folder);
    if (claimed)
        return {};
    if (claimed.error().reason == platform::FolderRefusal::Reason::Missing)
        return std::unexpected(AppError::io(claimed.error().error));
    return std::unexpected(refused_save(file, fmt::format("no se usa el directorio temporal {}: {}", folder.string(), refusal_text(claimed.error()))));
}

}

// The temporary folder is shared with every user: a "velmora" there that
// someone else made, or can write to, could hand us planted files or collect
// ours, so it is only used when it is ours alone. Without it there is no data
// folder (an empty path): defaults, an empty history and saves that fail.
std::filesystem::path claim_fallback(const std::filesystem::path& fallback)
{
    auto claimed = platform::claim_private_folder(fallback);
    // Nothing there that could not be made either: later saves try again, and
    // fail where they happen.
    if (claimed || claimed.error().reason == platform::FolderRefusal::Reason::Missing) {
        claimed_fallback().set(fallback);
        return fallback;
    }
    claimed_fallback().set({});
    shell::log::warn(TARGET, "no se usa el directorio temporal {}: {}; se sigue con los ajustes por defecto y sin guardar datos",
        fallback.string(), refusal_text(claimed.error()));
    return {};
}

Result<void> save_data_file(const std::filesystem::path& file, std::string_view text)
{
    if (auto prepared = prepare_folder(file); !prepared)
        return prepared;
    auto written = platform::write_file_atomically(file, text);
    if (written)
        return {};
    if (written.error().kind == platform::WriteError::Kind::LockNameTaken)
        return std::unexpected(refused_save(file,
            fmt::format("{} no es un archivo normal; se deja como está y no se guarda mientras siga ahí", written.error().path.string())));
    return std::unexpected(AppError::io(written.error().code));
}

void warn_unlocked_save(const std::filesystem::path& file, std::error_code refusal)
{
    static std::mutex mutex;
    static std::set<std::filesystem::path> warned;
    {
        std::lock_guard lock(mutex);
        if (!warned.insert(file).second)
            return;
    }
    shell::log::warn(TARGET,
        "el sistema de archivos de {} no admite bloqueos: {} (os error {}); se guarda sin esperar turno: cada guardado queda "
        "entero, pero otra instancia que guarde a la vez no lo espera; no se avisará de nuevo para este archivo",
        file.string(), refusal.message(), refusal.value());
}

}
