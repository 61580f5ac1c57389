#include "shell/runtime.hpp"

#include <mutex>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <fmt/format.h>

namespace shell {

namespace {

// An execution context whose outstanding work can be destroyed on request:
// suspended tasks hold handles on the application, so a stopped runtime must
// drop them to let the application go.
template<typename Context>
struct Drainable : Context {
    using Context::Context;
    void drain() { this->shutdown(); }
};

}

struct Runtime::Pools {
    explicit Pools(Options options)
        : blocking(options.blocking_threads)
        , work(asio::make_work_guard(io))
    {
        for (std::size_t i = 0; i < options.workers; ++i)
            workers.emplace_back([this] { io.run(); });
    }
    Drainable<asio::io_context> io;
    Drainable<asio::thread_pool> blocking;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::vector<std::thread> workers;
    std::once_flag stopped;
};

Runtime::Runtime()
    : Runtime(Options {})
{
}

Runtime::Runtime(Options options)
    : m_pools(std::make_unique<Pools>(options))
{
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(Task<void> task)
{
    asio::co_spawn(m_pools->io, std::move(task), [](std::exception_ptr e) {
        if (e)
            std::rethrow_exception(e); // a task's fault ends the process, as any other broken invariant
    });
}

Task<void> Runtime::sleep(std::chrono::steady_clock::duration duration)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::io_context::executor_type Runtime::executor() { return m_pools->io.get_executor(); }

asio::thread_pool& Runtime::blocking_pool() { return m_pools->blocking; }

void Runtime::shutdown_blocking()
{
    // Unstarted blocking jobs are dropped, which answers their tasks with an error.
    if (!m_blocking_closed.exchange(true)) {
        m_pools->blocking.stop();
        m_pools->blocking.join();
    }
}

void Runtime::shutdown()
{
    std::call_once(m_pools->stopped, [this] {
        shutdown_blocking();
        m_pools->work.reset();
        m_pools->io.stop();
        for (auto& t : m_pools->workers)
            if (t.joinable())
                t.join();
        // Nothing runs any more: destroy the blocking jobs that never ran, then
        // every suspended task, so the handles they hold are released now.
        m_pools->blocking.drain();
        m_pools->io.drain();
    });
}

namespace detail {

Error cancelled_error(std::uint64_t job) { return Error { fmt::format("task {} was cancelled", job) }; }

Error panicked_error(std::uint64_t job, std::exception_ptr const& e)
{
    try {
        std::rethrow_exception(e);
    } catch (std::exception const& ex) {
        return Error { fmt::format("task {} panicked with message \"{}\"", job, ex.what()) };
    } catch (...) {
        return Error { fmt::format("task {} panicked", job) };
    }
}

}

}
