// The async runtime: detached tasks on the workers, blocking work on its own pool.

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "shell/runtime.hpp"

namespace {

using namespace std::chrono_literals;

template<typename T>
T wait(std::future<T>& f)
{
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return f.get();
}

TEST(ShellRuntime, SpawnRunsTheTaskOnAWorker)
{
    shell::Runtime runtime;
    std::promise<std::thread::id> ran;
    auto f = ran.get_future();
    runtime.spawn([&]() -> shell::Task<void> {
        ran.set_value(std::this_thread::get_id());
        co_return;
    }());
    EXPECT_NE(wait(f), std::this_thread::get_id());
}

TEST(ShellRuntime, SpawnBlockingDeliversTheResultOnTheBlockingPool)
{
    shell::Runtime runtime;
    std::promise<std::tuple<int, std::thread::id, std::thread::id, std::thread::id>> done;
    auto f = done.get_future();
    runtime.spawn([&]() -> shell::Task<void> {
        auto before = std::this_thread::get_id();
        std::thread::id inside;
        auto r = co_await runtime.spawn_blocking([&] {
            inside = std::this_thread::get_id();
            return 42;
        });
        done.set_value({ r.value_or(-1), before, inside, std::this_thread::get_id() });
    }());
    auto [value, before, inside, after] = wait(f);
    EXPECT_EQ(value, 42);
    EXPECT_NE(inside, before);
    EXPECT_NE(inside, after);
}

TEST(ShellRuntime, SpawnBlockingOfNothing)
{
    shell::Runtime runtime;
    std::promise<bool> done;
    auto f = done.get_future();
    int touched = 0;
    runtime.spawn([&]() -> shell::Task<void> {
        auto r = co_await runtime.spawn_blocking([&] { touched = 1; });
        done.set_value(r.has_value());
    }());
    EXPECT_TRUE(wait(f));
    EXPECT_EQ(touched, 1);
}

TEST(ShellRuntime, ABlockingJobThatThrowsGivesTheRuntimesError)
{
    shell::Runtime runtime;
    std::promise<std::string> done;
    auto f = done.get_future();
    runtime.spawn([&]() -> shell::Task<void> {
        auto r = co_await runtime.spawn_blocking([]() -> int { throw std::runtime_error("sin batería"); });
        done.set_value(r ? "value" : r.error().message);
    }());
    auto message = wait(f);
    EXPECT_TRUE(message.starts_with("task ")) << message;
    EXPECT_TRUE(message.ends_with(" panicked with message \"sin batería\"")) << message;
}

TEST(ShellRuntime, ABlockingJobThatNeverRunsGivesTheRuntimesError)
{
    shell::Runtime runtime;
    runtime.shutdown_blocking();
    std::promise<std::string> done;
    auto f = done.get_future();
    bool ran = false;
    runtime.spawn([&]() -> shell::Task<void> {
        auto r = co_await runtime.spawn_blocking([&] {
            ran = true;
            return 1;
        });
        done.set_value(r ? "value" : r.error().message);
    }());
    auto message = wait(f);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(message.starts_with("task ") && message.ends_with(" was cancelled")) << message;
}

TEST(ShellRuntime, SleepingTasksDoNotHoldTheWorkers)
{
    // One worker: a task asleep must not keep a second one from running.
    shell::Runtime runtime({ 1, 1 });
    std::promise<void> second;
    auto f = second.get_future();
    std::atomic<bool> first_woke { false };
    runtime.spawn([&]() -> shell::Task<void> {
        co_await runtime.sleep(1h);
        first_woke = true;
    }());
    runtime.spawn([&]() -> shell::Task<void> {
        second.set_value();
        co_return;
    }());
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(first_woke);
}

TEST(ShellRuntime, ShutdownTwiceIsHarmless)
{
    shell::Runtime runtime;
    runtime.shutdown();
    runtime.shutdown();
}

}
