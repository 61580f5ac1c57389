#include "data_folder.hpp"

#include <map>
#include <mutex>
#include <set>
#include <tuple>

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

// The causes of a data file's trouble that the log has told since that file's
// last save without it: each is told once, however often the monitor's saves
// run into it.
class ToldCauses {
public:
    // True when the cause is new for the file.
    bool first(const std::filesystem::path& file, std::string cause)
    {
        std::lock_guard lock(m_mutex);
        return m_told[file].insert(std::move(cause)).second;
    }
    // True when causes were told for the file, which are then forgotten.
    bool worked(const std::filesystem::path& file)
    {
        std::lock_guard lock(m_mutex);
        return m_told.erase(file) > 0;
    }

private:
    std::mutex m_mutex;
    std::map<std::filesystem::path, std::set<std::string>> m_told;
};

// Saves that wrote nothing.
ToldCauses& failed_saves()
{
    static ToldCauses failed;
    return failed;
}

// Saves whose rename may not outlast a power cut.
ToldCauses& unflushed_saves()
{
    static ToldCauses unflushed;
    return unflushed;
}

// A save that wrote nothing: in the log once for the file and cause, and as
// the save's answer.
AppError failed_save(const std::filesystem::path& file, std::string cause, std::string_view description, AppError answer)
{
    if (failed_saves().first(file, std::move(cause)))
        shell::log::warn(TARGET, "no se guarda {}: {}", file.string(), description);
    return answer;
}

// A save that wrote nothing for a reason the user can mend, which the answer names.
AppError refused_save(const std::filesystem::path& file, std::string description)
{
    return failed_save(file, description, description, AppError::io(description));
}

// A save the system refused: the answer is the system's words alone, as the
// page shows them; the log names the file concerned too.
AppError system_failure(const std::filesystem::path& file, std::error_code code, const std::filesystem::path& concerned)
{
    return failed_save(file, fmt::format("os error {}", code.value()),
        fmt::format("{}: {} (os error {})", concerned.string(), code.message(), code.value()), AppError::io(code));
}

Result<void> prepare_folder(const std::filesystem::path& file)
{
    auto folder = file.parent_path();
    if (folder.empty())
        return {};
    if (!claimed_fallback().is(folder)) {
        if (auto made = platform::create_private_folders(folder); !made)
            return std::unexpected(system_failure(file, made.error(), folder));
        return {};
    }
    auto claimed = platform::claim_private_folder(folder);
    if (claimed)
        return {};
    if (claimed.error().reason == platform::FolderRefusal::Reason::Missing)
        return std::unexpected(system_failure(file, claimed.error().error, folder));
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
    if (!written)
        return std::unexpected(system_failure(file, written.error().code, written.error().path));
    if (failed_saves().worked(file))
        shell::log::info(TARGET, "se guarda de nuevo {}", file.string());
    return {};
}

void warn_unflushed_save(const std::filesystem::path& file, const std::optional<platform::UnflushedRename>& unflushed)
{
    if (!unflushed) {
        if (unflushed_saves().worked(file))
            shell::log::info(TARGET, "los guardados de {} vuelven a quedar a salvo de cortes de luz", file.string());
        return;
    }
    using Kind = platform::UnflushedRename::Kind;
    auto const& code = unflushed->code;
    auto step = unflushed->kind == Kind::FolderUnopenable ? "no se puede abrir la carpeta" : "no se puede volcar a disco la carpeta";
    if (!unflushed_saves().first(file, fmt::format("{} os error {}", step, code.value())))
        return;
    shell::log::warn(TARGET,
        "se guarda {}, pero el cambio puede perderse en un corte de luz: {} {}: {} (os error {}); "
        "el archivo queda entero, con el contenido nuevo o el anterior",
        file.string(), step, unflushed->folder.string(), code.message(), code.value());
}

void warn_unlocked_save(const std::filesystem::path& file, const platform::MissingTurn& missing)
{
    using Kind = platform::MissingTurn::Kind;
    static std::mutex mutex;
    static std::set<std::tuple<std::filesystem::path, Kind, int>> warned;
    {
        std::lock_guard lock(mutex);
        if (!warned.emplace(file, missing.kind, missing.code.value()).second)
            return;
    }
    constexpr std::string_view WITHOUT_TURN
        = "se guarda sin esperar turno: cada guardado queda entero, pero otra instancia que guarde a la vez no lo espera";
    constexpr std::string_view ONCE = "no se avisará de nuevo por esta causa";
    switch (missing.kind) {
    case Kind::NoLocks:
        shell::log::warn(TARGET, "el sistema de archivos de {} no admite bloqueos: {} (os error {}); {}; {}", file.string(), missing.code.message(),
            missing.code.value(), WITHOUT_TURN, ONCE);
        return;
    case Kind::LockUnopenable:
        shell::log::warn(TARGET, "no se puede abrir {}, el archivo de bloqueo de {}: {} (os error {}); {}; si lo dejó una ejecución como root, "
                                 "se puede borrar con el programa cerrado; {}",
            missing.lock.string(), file.string(), missing.code.message(), missing.code.value(), WITHOUT_TURN, ONCE);
        return;
    case Kind::LockNameTaken:
        shell::log::warn(TARGET, "{}, el archivo de bloqueo de {}, no es un archivo normal; se deja como está y {}; {}", missing.lock.string(),
            file.string(), WITHOUT_TURN, ONCE);
        return;
    }
}

}
