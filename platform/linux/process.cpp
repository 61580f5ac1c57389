// System programs through GIO's GSubprocess: an argument vector searched on
// PATH, never a shell. Each run iterates a private main context of its own, so
// any thread may run programs at the same time.

#include "platform/process.hpp"

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <gio/gio.h>

namespace platform {

namespace {

template<typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};

template<typename T>
using GObjectPtr = std::unique_ptr<T, decltype([](T* p) { g_object_unref(p); })>;
using ErrorPtr = std::unique_ptr<GError, Deleter<GError, g_error_free>>;
using BytesPtr = std::unique_ptr<GBytes, Deleter<GBytes, g_bytes_unref>>;

// The errno behind a spawn failure, so the message reads as the system words it.
int spawn_errno(const GError* error)
{
    if (error->domain != G_SPAWN_ERROR)
        return 0;
    switch (error->code) {
    case G_SPAWN_ERROR_ACCES: return EACCES;
    case G_SPAWN_ERROR_PERM: return EPERM;
    case G_SPAWN_ERROR_TOO_BIG: return E2BIG;
    case G_SPAWN_ERROR_NOEXEC: return ENOEXEC;
    case G_SPAWN_ERROR_NAMETOOLONG: return ENAMETOOLONG;
    case G_SPAWN_ERROR_NOENT: return ENOENT;
    case G_SPAWN_ERROR_NOMEM: return ENOMEM;
    case G_SPAWN_ERROR_NOTDIR: return ENOTDIR;
    case G_SPAWN_ERROR_LOOP: return ELOOP;
    case G_SPAWN_ERROR_TXTBUSY: return ETXTBSY;
    case G_SPAWN_ERROR_IO: return EIO;
    case G_SPAWN_ERROR_NFILE: return ENFILE;
    case G_SPAWN_ERROR_MFILE: return EMFILE;
    case G_SPAWN_ERROR_INVAL: return EINVAL;
    case G_SPAWN_ERROR_ISDIR: return EISDIR;
    case G_SPAWN_ERROR_LIBBAD: return ELIBBAD;
    default: return 0;
    }
}

RunError start_failure(const GError* error)
{
    int code = spawn_errno(error);
    if (code == 0)
        return { RunError::Kind::StartFailed, error->message };
    return { RunError::Kind::StartFailed, fmt::format("{} (os error {})", std::strerror(code), code) };
}

std::expected<GObjectPtr<GSubprocess>, RunError> start(const std::string& program, const std::vector<std::string>& args, GSubprocessFlags flags)
{
    std::vector<const char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(program.c_str());
    for (auto const& a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);

    // GSubprocess searches PATH for a bare program name.
    GObjectPtr<GSubprocessLauncher> launcher(g_subprocess_launcher_new(flags));
    GError* raw_error = nullptr;
    GSubprocess* process = g_subprocess_launcher_spawnv(launcher.get(), argv.data(), &raw_error);
    if (!process) {
        ErrorPtr error(raw_error);
        return std::unexpected(start_failure(error.get()));
    }
    return GObjectPtr<GSubprocess>(process);
}

// The state one run shares with its callbacks on the private context.
struct Waiter {
    GSubprocess* process { nullptr };
    GCancellable* cancellable { nullptr };
    bool done { false };
    bool timed_out { false };
    BytesPtr out;
    BytesPtr err;
    ErrorPtr error;
};

gboolean on_timeout(gpointer data)
{
    auto* waiter = static_cast<Waiter*>(data);
    waiter->timed_out = true;
    g_subprocess_force_exit(waiter->process);
    // A grandchild may still hold the pipes open: stop reading them too.
    g_cancellable_cancel(waiter->cancellable);
    return G_SOURCE_REMOVE;
}

void on_communicated(GObject* source, GAsyncResult* result, gpointer data)
{
    auto* waiter = static_cast<Waiter*>(data);
    GBytes* out = nullptr;
    GBytes* err = nullptr;
    GError* error = nullptr;
    g_subprocess_communicate_finish(G_SUBPROCESS(source), result, &out, &err, &error);
    waiter->out.reset(out);
    waiter->err.reset(err);
    waiter->error.reset(error);
    waiter->done = true;
}

void on_waited(GObject* source, GAsyncResult* result, gpointer data)
{
    auto* waiter = static_cast<Waiter*>(data);
    GError* error = nullptr;
    g_subprocess_wait_finish(G_SUBPROCESS(source), result, &error);
    waiter->error.reset(error);
    waiter->done = true;
}

std::string bytes_text(const BytesPtr& bytes)
{
    if (!bytes)
        return {};
    gsize size = 0;
    auto const* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
    return decode_utf8_lossy(std::string_view(data ? data : "", size));
}

int exit_code_of(GSubprocess* process)
{
    if (g_subprocess_get_if_exited(process))
        return g_subprocess_get_exit_status(process);
    return -1;
}

}

std::expected<RunOutput, RunError> run_program(const RunOptions& options)
{
    bool capture = options.streams == Streams::Capture;
    // Without a stdin flag the child reads /dev/null: its input is empty.
    auto flags = capture
        ? GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE)
        : G_SUBPROCESS_FLAGS_STDIN_INHERIT;

    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    struct ContextGuard {
        GMainContext* context;
        ~ContextGuard()
        {
            g_main_context_pop_thread_default(context);
            g_main_context_unref(context);
        }
    } guard { context };

    auto started = start(options.program, options.args, flags);
    if (!started)
        return std::unexpected(started.error());
    auto process = std::move(*started);
    GObjectPtr<GCancellable> cancellable(g_cancellable_new());
    Waiter waiter;
    waiter.process = process.get();
    waiter.cancellable = cancellable.get();

    GSource* timer = nullptr;
    if (options.timeout) {
        timer = g_timeout_source_new(static_cast<guint>(options.timeout->count()));
        g_source_set_callback(timer, on_timeout, &waiter, nullptr);
        g_source_attach(timer, context);
    }

    // Communicating drains both output pipes while the child runs, so a child
    // that fills one of them never stalls.
    if (capture)
        g_subprocess_communicate_async(process.get(), nullptr, cancellable.get(), on_communicated, &waiter);
    else
        g_subprocess_wait_async(process.get(), cancellable.get(), on_waited, &waiter);
    while (!waiter.done)
        g_main_context_iteration(context, TRUE);

    if (timer) {
        g_source_destroy(timer);
        g_source_unref(timer);
    }

    if (waiter.error) {
        // Reading failed or the bound cut the run short: make sure the child is
        // gone and reaped before answering.
        g_subprocess_force_exit(process.get());
        g_subprocess_wait(process.get(), nullptr, nullptr);
        if (waiter.timed_out)
            return std::unexpected(RunError { RunError::Kind::TimedOut, "timed out" });
        return std::unexpected(RunError { RunError::Kind::Failed, waiter.error->message });
    }
    // The child may have ended by itself just as the bound was reached: only a
    // child that our kill ended counts as timed out.
    if (waiter.timed_out && !g_subprocess_get_if_exited(process.get()))
        return std::unexpected(RunError { RunError::Kind::TimedOut, "timed out" });

    RunOutput output;
    output.exit_code = exit_code_of(process.get());
    output.stdout_text = bytes_text(waiter.out);
    output.stderr_text = bytes_text(waiter.err);
    return output;
}

std::expected<void, RunError> spawn_program(const std::string& program, const std::vector<std::string>& args)
{
    // GLib reaps the child when it ends, after our reference is gone.
    auto process = start(program, args, G_SUBPROCESS_FLAGS_STDIN_INHERIT);
    if (!process)
        return std::unexpected(process.error());
    return {};
}

std::string decode_utf8_lossy(std::string_view bytes)
{
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    auto byte = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
    while (i < bytes.size()) {
        unsigned char lead = byte(i);
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        // Expected length and the allowed range of the second byte, which rules
        // out overlong forms, surrogates and code points past U+10FFFF.
        size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0;
            else if (lead == 0xED)
                high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90;
            else if (lead == 0xF4)
                high = 0x8F;
        } else {
            out += REPLACEMENT;
            ++i;
            continue;
        }
        // The longest valid prefix of a sequence is replaced by one U+FFFD.
        size_t taken = 1;
        while (taken < length && i + taken < bytes.size()) {
            unsigned char b = byte(i + taken);
            unsigned char lo = taken == 1 ? low : 0x80;
            unsigned char hi = taken == 1 ? high : 0xBF;
            if (b < lo || b > hi)
                break;
            ++taken;
        }
        if (taken == length)
            out.append(bytes.substr(i, length));
        else
            out += REPLACEMENT;
        i += taken;
    }
    return out;
}

}
