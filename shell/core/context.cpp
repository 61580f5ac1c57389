/*
 * Runs generate_context on a joined pthread whose stack size the caller picks, and hands back its
 * result, or an error when the thread cannot be started.
 */
#include "shell/context.hpp"

#include <pthread.h>

#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace shell {

namespace {

struct Job {
    std::optional<Context> result;
};

void* build(void* arg)
{
    static_cast<Job*>(arg)->result = generate_context();
    return nullptr;
}

}

std::expected<Context, Error> generate_context_on_thread(std::size_t stack_bytes)
{
    // std::thread cannot choose its stack size; the generated construction is large.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // pthread functions return their error number instead of setting errno, hence strerror(rc); a
    // size below the platform minimum is refused here.
    if (int rc = pthread_attr_setstacksize(&attr, stack_bytes); rc != 0) {
        pthread_attr_destroy(&attr);
        return std::unexpected(Error { fmt::format("failed to spawn thread: {}", std::strerror(rc)) });
    }
    Job job;
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, build, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        return std::unexpected(Error { fmt::format("failed to spawn thread: {}", std::strerror(rc)) });
    pthread_join(thread, nullptr);
    if (!job.result)
        return std::unexpected(Error { "the context thread ended without a context" });
    return std::move(*job.result);
}

}
