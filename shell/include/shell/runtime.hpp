#pragma once
// The async runtime: worker threads that run C++20 coroutine tasks, and a
// separate pool for blocking work that tasks await.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "shell/error.hpp"

namespace shell {

template<typename T>
using Task = asio::awaitable<T>;

class Runtime {
public:
    struct Options {
        std::size_t workers = 4;
        std::size_t blocking_threads = 8;
    };

    Runtime();
    explicit Runtime(Options);
    ~Runtime();
    Runtime(Runtime const&) = delete;
    Runtime& operator=(Runtime const&) = delete;

    // Starts a task on the workers; nobody awaits it. A task that throws ends the process.
    void spawn(Task<void> task);

    // Runs `fn` on the blocking pool and resumes the awaiting task with its result.
    // A job that never delivers (the runtime shut down, or `fn` threw) gives an
    // error with the runtime's text.
    template<typename F, typename R = std::invoke_result_t<F&>>
    Task<std::expected<R, Error>> spawn_blocking(F fn);

    // Waits on the workers without holding a thread.
    Task<void> sleep(std::chrono::steady_clock::duration);

    asio::io_context::executor_type executor();

    // Stops the blocking pool: unstarted and later blocking jobs answer their tasks
    // with an error; the workers keep running.
    void shutdown_blocking();

    // Stops both pools and joins their threads. Safe to call twice.
    void shutdown();

private:
    template<typename R, typename Handler>
    struct Delivery;

    struct Pools;
    std::unique_ptr<Pools> m_pools;
    asio::thread_pool& blocking_pool();
    std::atomic<std::uint64_t> m_next_job { 1 };
    std::atomic<bool> m_blocking_closed { false };
};

namespace detail {
Error cancelled_error(std::uint64_t job);
Error panicked_error(std::uint64_t job, std::exception_ptr const&);
}

template<typename R, typename Handler>
struct Runtime::Delivery {
    using Result = std::expected<R, Error>;
    Delivery(Handler h, std::uint64_t id)
        : handler(std::move(h))
        , job(id)
    {
    }
    ~Delivery()
    {
        if (!done)
            finish(Result(std::unexpect, detail::cancelled_error(job)));
    }
    void finish(Result result)
    {
        done = true;
        auto executor = asio::get_associated_executor(handler);
        asio::post(executor, [h = std::move(handler), r = std::move(result)]() mutable { std::move(h)(std::move(r)); });
    }
    Handler handler;
    std::uint64_t job;
    bool done = false;
};

template<typename F, typename R>
Task<std::expected<R, Error>> Runtime::spawn_blocking(F fn)
{
    using Result = std::expected<R, Error>;
    auto id = m_next_job.fetch_add(1);
    auto& pool = blocking_pool();
    auto const& closed = m_blocking_closed;
    // Not a coroutine itself: `fn` moves straight into the job, so a temporary
    // lambda with captures is safe to pass.
    return asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
        [&pool, &closed, id, fn = std::move(fn)](auto handler) mutable {
            using D = Delivery<R, decltype(handler)>;
            auto delivery = std::make_shared<D>(std::move(handler), id);
            if (closed.load())
                return; // dropping the delivery answers with the runtime's error
            asio::post(pool, [delivery, fn = std::move(fn)]() mutable {
                try {
                    if constexpr (std::is_void_v<R>) {
                        fn();
                        delivery->finish(Result());
                    } else {
                        delivery->finish(Result(fn()));
                    }
                } catch (...) {
                    delivery->finish(Result(std::unexpect, detail::panicked_error(delivery->job, std::current_exception())));
                }
            });
        },
        asio::use_awaitable);
}

}
