// The async runtime: detached tasks on the workers, blocking work on its own pool.
// (Coroutines take what they use as parameters: a capturing lambda's captures
// would die with the lambda before the task runs.)

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "shell/runtime.hpp"

namespace {

using namespace std::chrono_literals;

// Tests shell::Runtime by spawning small coroutine tasks and waiting on the futures they fill.
// Each task takes raw pointers as parameters, which live in its coroutine frame, and the test
// keeps the pointed-to objects alive by waiting through wait() before they go out of scope.
// spawn_blocking is awaited for a result holding either the job's value or an error saying the job
// threw or was cancelled; sleep suspends a task without taking its worker.
template<typename T>
T wait(std::future<T>& f)
{
    // The ten-second limit turns a task that never sets its value into a failed expectation.
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return f.get();
}

shell::Task<void> report_thread(std::promise<std::thread::id>* ran)
{
    ran->set_value(std::this_thread::get_id());
    co_return;
}

TEST(ShellRuntime, SpawnRunsTheTaskOnAWorker)
{
    shell::Runtime runtime;
    std::promise<std::thread::id> ran;
    auto f = ran.get_future();
    runtime.spawn(report_thread(&ran));
    EXPECT_NE(wait(f), std::this_thread::get_id());
}

struct Threads {
    int value;
    std::thread::id before, inside, after;
};

shell::Task<void> blocking_value(shell::Runtime* runtime, std::promise<Threads>* done)
{
    Threads t {};
    t.before = std::this_thread::get_id();
    // The lambda captures t by reference; t lives in the coroutine frame, which stays alive while
    // the task is suspended on the job.
    auto r = co_await runtime->spawn_blocking([&t] {
        t.inside = std::this_thread::get_id();
        return 42;
    });
    // value_or(-1) makes an error show up as -1 rather than 42.
    t.value = r.value_or(-1);
    t.after = std::this_thread::get_id();
    done->set_value(t);
}

TEST(ShellRuntime, SpawnBlockingDeliversTheResultOnTheBlockingPool)
{
    shell::Runtime runtime;
    std::promise<Threads> done;
    auto f = done.get_future();
    runtime.spawn(blocking_value(&runtime, &done));
    auto t = wait(f);
    EXPECT_EQ(t.value, 42);
    // The job ran neither on the thread that awaited it nor on the one that resumed the task.
    EXPECT_NE(t.inside, t.before);
    EXPECT_NE(t.inside, t.after);
}

shell::Task<void> blocking_nothing(shell::Runtime* runtime, int* touched, std::promise<bool>* done)
{
    auto r = co_await runtime->spawn_blocking([touched] { *touched = 1; });
    // A job returning void still gives a result with a value when it succeeds.
    done->set_value(r.has_value());
}

TEST(ShellRuntime, SpawnBlockingOfNothing)
{
    shell::Runtime runtime;
    std::promise<bool> done;
    auto f = done.get_future();
    int touched = 0;
    runtime.spawn(blocking_nothing(&runtime, &touched, &done));
    EXPECT_TRUE(wait(f));
    EXPECT_EQ(touched, 1);
}

shell::Task<void> blocking_throws(shell::Runtime* runtime, std::promise<std::string>* done)
{
    auto r = co_await runtime->spawn_blocking([]() -> int { throw std::runtime_error("sin batería"); });
    done->set_value(r ? "value" : r.error().message);
}

TEST(ShellRuntime, ABlockingJobThatThrowsGivesTheRuntimesError)
{
    shell::Runtime runtime;
    std::promise<std::string> done;
    auto f = done.get_future();
    runtime.spawn(blocking_throws(&runtime, &done));
    auto message = wait(f);
    EXPECT_TRUE(message.starts_with("task ")) << message;
    // The middle of the message varies, so only its two ends are checked.
    EXPECT_TRUE(message.ends_with(" panicked with message \"sin batería\"")) << message;
}

shell::Task<void> blocking_never_runs(shell::Runtime* runtime, bool* ran, std::promise<std::string>* done)
{
    auto r = co_await runtime->spawn_blocking([ran] {
        *ran = true;
        return 1;
    });
    done->set_value(r ? "value" : r.error().message);
}

TEST(ShellRuntime, ABlockingJobThatNeverRunsGivesTheRuntimesError)
{
    shell::Runtime runtime;
    // With the blocking pool shut down before the task is spawned, the job never runs, yet the
    // awaiting task is still resumed with the cancellation error.
    runtime.shutdown_blocking();
    std::promise<std::string> done;
    auto f = done.get_future();
    bool ran = false;
    runtime.spawn(blocking_never_runs(&runtime, &ran, &done));
    auto message = wait(f);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(message.starts_with("task ") && message.ends_with(" was cancelled")) << message;
}

shell::Task<void> sleep_long(shell::Runtime* runtime, std::atomic<bool>* woke)
{
    co_await runtime->sleep(1h);
    *woke = true;
}

shell::Task<void> signal(std::promise<void>* p)
{
    p->set_value();
    co_return;
}

TEST(ShellRuntime, SleepingTasksDoNotHoldTheWorkers)
{
    // One worker: a task asleep must not keep a second one from running.
    shell::Runtime runtime({ 1, 1 });
    std::promise<void> second;
    auto f = second.get_future();
    std::atomic<bool> first_woke { false };
    runtime.spawn(sleep_long(&runtime, &first_woke));
    runtime.spawn(signal(&second));
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    // The first task is still asleep after the second has run, so it was suspended rather than
    // holding the lone worker.
    EXPECT_FALSE(first_woke);
}

TEST(ShellRuntime, ShutdownTwiceIsHarmless)
{
    shell::Runtime runtime;
    runtime.shutdown();
    // The second shutdown must have no effect.
    runtime.shutdown();
}

}
