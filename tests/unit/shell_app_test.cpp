// The application as the program sees it, driven headless: commands, answers,
// state, events, window hooks and the exit request.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../shell/core/app_core.hpp"
#include "shell/plugin.hpp"
#include "shell/testing.hpp"

namespace {

using shell::testing::Harness;

// State type that setup registers with value 1; the add command reads and changes it through
// app.state<Counter>(), and StateIsRegisteredOnce checks that a second registration leaves it at
// 1.
struct Counter {
    int value = 0;
};

// Grants each listed command to window "main" only, with a local origin. Commands left out of the
// list, and every other window, get no grant, which is what the refusal cases in
// TheShellAnswersWhatTheProgramDoesNot rely on.
shell::Context granted_context()
{
    auto context = Harness::test_context("com.example.test");
    shell::GrantEntry main { { "main" }, {}, shell::Origin::Local, std::nullopt };
    // Neither plugin:window|minimize nor plugin:echo|shout is in this list, so both must be
    // refused even though the window plugin and EchoPlugin exist.
    for (auto const* key : { "plugin:event|listen", "plugin:event|unlisten", "plugin:window|hide", "plugin:window|show", "plugin:app|version",
             "plugin:echo|say" })
        context.permissions.allowed[key] = { main };
    return context;
}

// A plugin that answers only its "say" command, resolving with the call's arguments unchanged.
class EchoPlugin : public shell::Plugin {
public:
    std::string_view name() const override { return "echo"; }
    bool handle(shell::PluginCall& call) override
    {
        // Returning false leaves any other command unanswered by this plugin.
        if (call.command != "say")
            return false;
        call.responder.resolve(call.args);
        return true;
    }
};

// Every test starts from this builder. It adds EchoPlugin, registers Counter{1} in setup, and
// routes custom commands through one handler. Each branch of that handler exercises one way of
// answering: at once, later from a worker, rejected, answered twice, never answered, emitting from
// another thread, and exiting.
shell::Builder program()
{
    shell::Builder builder;
    builder.plugin(std::make_shared<EchoPlugin>())
        .setup([](shell::AppHandle const& app) -> std::expected<void, shell::Error> {
            app.manage(std::make_shared<Counter>(Counter { 1 }));
            return {};
        })
        .invoke_handler([](shell::Invoke& call) {
            if (call.command == "add") {
                // Adds "by" (0 when absent) to the shared counter and answers the new total. With
                // setup's 1 and by = 2, the answer is 3.
                auto counter = call.app.state<Counter>();
                counter->value += call.args.value("by", 0);
                call.responder.resolve(counter->value);
                return true;
            }
            // The handler returns true at once and the answer comes later. The coroutine takes its
            // own Invoke by value, so the responder is still reachable after the handler has
            // returned.
            if (call.command == "slow") {
                // Answered later from a worker, as asynchronous commands are.
                call.app.runtime().spawn([](shell::Invoke c) -> shell::Task<void> {
                    // spawn_blocking runs the lambda as a blocking job; its result is unwrapped
                    // with * before it is resolved.
                    auto r = co_await c.app.runtime().spawn_blocking([] { return std::string("hecho"); });
                    c.responder.resolve(*r);
                }(call));
                return true;
            }
            if (call.command == "fail") {
                call.responder.reject("IO: sin espacio");
                return true;
            }
            // Only the first answer counts: AResponderAnswersOnce expects ok with value 1, so the
            // second resolve and the reject have no effect.
            if (call.command == "twice") {
                call.responder.resolve(1);
                call.responder.resolve(2);
                call.responder.reject("tarde");
                return true;
            }
            // Returning true without answering makes the shell reply "the command ended without an
            // answer".
            if (call.command == "forget")
                return true; // the responder is dropped unanswered
            if (call.command == "emit") {
                // The emit runs on a separate thread that is joined before the answer, so the
                // event has been recorded by the time invoke returns.
                std::thread([app = call.app] { (void)app.emit("battery://update", { { "percent", 80 } }); }).join();
                call.responder.resolve(nullptr);
                return true;
            }
            if (call.command == "quit") {
                // The exit is requested before the answer is sent; the exit tests expect
                // ExitRequested to be followed by Exit.
                call.app.exit(0);
                call.responder.resolve(nullptr);
                return true;
            }
            // Unhandled commands fall through to the shell, which answers "command <name> not
            // found".
            return false;
        });
    return builder;
}

TEST(ShellApp, CommandsReachTheDispatcherAndAnswer)
{
    Harness app(program(), granted_context());
    auto answer = app.invoke("add", { { "by", 2 } });
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok);
    EXPECT_EQ(answer->value, 3);
    // The test expects invoke to return with the worker's answer, so a deferred resolve is waited
    // for here.
    auto slow = app.invoke("slow");
    ASSERT_TRUE(slow);
    EXPECT_EQ(slow->value, "hecho");
    auto failed = app.invoke("fail");
    EXPECT_FALSE(failed->ok);
    EXPECT_EQ(failed->value, "IO: sin espacio");
}

// Every case is refused by the shell, not by the program: an unknown command, a handled command on
// an ungranted window, plugin commands with no grant, and a handled command that never answered.
// The answer value is the refusal text.
TEST(ShellApp, TheShellAnswersWhatTheProgramDoesNot)
{
    Harness app(program(), granted_context());
    struct Case {
        char const* command;
        char const* window;
        nlohmann::json expected;
    };
    Case const cases[] = {
        { "no_such", "main", "command no_such not found" },
        { "add", "otra", "command add not allowed on window \"otra\"" },
        { "plugin:window|minimize", "main", "plugin:window|minimize not allowed on window \"main\"" },
        { "plugin:event|listen", "otra", "plugin:event|listen not allowed on window \"otra\"" },
        { "plugin:echo|shout", "main", "plugin:echo|shout not allowed on window \"main\"" },
        { "forget", "main", "the command ended without an answer" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.command);
        auto answer = app.invoke(c.command, nlohmann::json::object(), c.window);
        ASSERT_TRUE(answer);
        EXPECT_FALSE(answer->ok);
        EXPECT_EQ(answer->value, c.expected);
    }
}

TEST(ShellApp, AResponderAnswersOnce)
{
    Harness app(program(), granted_context());
    auto answer = app.invoke("twice");
    EXPECT_TRUE(answer->ok);
    EXPECT_EQ(answer->value, 1);
}

// Granted plugin and built-in commands pass. listen returns an unsigned id, which unlisten takes
// back as eventId. A listen whose event is not a string is refused with a message that names the
// argument and the expected type.
TEST(ShellApp, GrantedPluginAndCoreCommandsPass)
{
    Harness app(program(), granted_context());
    EXPECT_EQ(app.invoke("plugin:echo|say", { { "x", 1 } })->value, nlohmann::json({ { "x", 1 } }));
    EXPECT_EQ(app.invoke("plugin:app|version")->value, "0.0.1");
    auto id = app.invoke("plugin:event|listen", { { "event", "battery://update" }, { "handler", 3 } });
    ASSERT_TRUE(id && id->ok);
    EXPECT_TRUE(id->value.is_number_unsigned());
    auto bad = app.invoke("plugin:event|listen", { { "event", 5 } });
    EXPECT_EQ(bad->value, "invalid args `event` for command `plugin:event|listen`: expected a string");
    EXPECT_TRUE(app.invoke("plugin:event|unlisten", { { "event", "battery://update" }, { "eventId", id->value } })->ok);
}

// A message whose args hold `levels` nested arrays beside what `args_before` writes.
std::string nested_message(char const* command, std::string const& args_before, std::size_t levels)
{
    // For example, nested_message("c", "", 2) gives {"cmd":"c","args":{"x":[[]]}}. The message
    // object and args count as depths 1 and 2, so the deepest array sits at depth 2 + levels.
    return R"({"cmd":")" + std::string(command) + R"(","args":{)" + args_before + R"("x":)" + std::string(levels, '[')
        + std::string(levels, ']') + "}}";
}

// The depth limit is checked on the raw text before parsing. Brackets inside strings do not count,
// and an escaped quote does not end a string.
TEST(ShellApp, AMessageNestedTooDeeplyIsRefusedBeforeItIsParsed)
{
    Harness app(program(), granted_context());
    auto const limit = shell::detail::MAX_MESSAGE_DEPTH;
    // The message object and its args are the first two levels.
    auto const args_levels = limit - 2;
    auto const too_deep = "malformed message: nested deeper than " + std::to_string(limit) + " levels";
    struct Case {
        char const* name;
        std::string message;
        char const* refusal; // none: echoed back
    };
    // The brackets case puts 100 '[' and 100 '{' inside one string with an escaped quote between
    // them, and still passes. The backslash case's string "\\" holds one escaped backslash, so the
    // quote after it closes the string and the arrays that follow are counted, one level over.
    Case const cases[] = {
        { "far too deep", nested_message("history", R"("rangeHours":1,)", 100000), too_deep.c_str() },
        { "one level too deep", nested_message("plugin:echo|say", "", args_levels + 1), too_deep.c_str() },
        { "as deep as allowed", nested_message("plugin:echo|say", "", args_levels), nullptr },
        { "brackets and an escaped quote in a string", nested_message("plugin:echo|say", R"("s":")" + std::string(100, '[') + R"(\")" + std::string(100, '{') + R"(",)", 1), nullptr },
        { "an escaped backslash ends its string", nested_message("plugin:echo|say", R"("s":"\\",)", args_levels + 1), too_deep.c_str() },
        { "not JSON", "{\"cmd\":", "malformed message" },
        { "a command that is not text", R"({"cmd":5,"args":{}})", "malformed message" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = app.post_message(c.message);
        ASSERT_TRUE(answer);
        if (c.refusal) {
            EXPECT_FALSE(answer->ok);
            EXPECT_EQ(answer->value, c.refusal);
        } else {
            EXPECT_TRUE(answer->ok);
            // An accepted message reaches EchoPlugin, which answers with exactly the parsed args.
            EXPECT_EQ(answer->value, nlohmann::json::parse(c.message)["args"]);
        }
        // The app goes on answering.
        auto version = app.invoke("plugin:app|version");
        // A refused message does not stop later commands from being answered.
        ASSERT_TRUE(version && version->ok);
        EXPECT_EQ(version->value, "0.0.1");
    }
}

TEST(ShellApp, StateIsRegisteredOnce)
{
    Harness app(program(), granted_context());
    auto handle = app.handle();
    // manage returns false when state of that type already exists, and the first instance (value
    // 1) is kept.
    EXPECT_FALSE(handle.manage(std::make_shared<Counter>(Counter { 99 })));
    ASSERT_NE(handle.state<Counter>(), nullptr);
    EXPECT_EQ(handle.state<Counter>()->value, 1);
    // Asking for a type that was never registered gives null rather than an error.
    EXPECT_EQ(handle.state<std::string>(), nullptr);
}

TEST(ShellApp, EventsFromAnyThreadAreEmitted)
{
    Harness app(program(), granted_context());
    app.invoke("emit");
    auto events = app.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "battery://update");
    EXPECT_EQ(events[0].payload, nlohmann::json({ { "percent", 80 } }));
}

// What a page was sent: each pushed script's event name and payload text.
std::vector<std::pair<std::string, std::string>> received(Harness const& app)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (auto const& script : app.pushed_scripts()) {
        // Each script is taken to hold a call after its first "&&" whose argument is the JSON
        // message. The message text runs from after the '(' up to two characters before the
        // script's end.
        auto open = script.find('(', script.find("&&"));
        auto message = nlohmann::json::parse(script.substr(open + 1, script.size() - open - 3));
        // The payload is cut as raw text from just past "\"payload\":" (10 characters). It ends
        // one character before the message does, that is, before the message's closing brace, so
        // payload must be the message's last field.
        auto payload = script.find("\"payload\":") + 10;
        out.emplace_back(message["event"], script.substr(payload, script.size() - payload - 3));
    }
    return out;
}

// Text handed to emit_json_text reaches the page unchanged: "1.50", "2e3" and the non-ASCII
// character would differ after a parse and re-serialization. answer_envelope places raw text as
// "value" when ok and as "error" otherwise.
TEST(ShellApp, APageReceivesThePayloadTextAsWritten)
{
    Harness app(program(), granted_context());
    ASSERT_TRUE(app.invoke("plugin:event|listen", { { "event", "a://x" }, { "handler", 1 } })->ok);
    std::string text = R"({"z":1.50,"a":[2e3,null],"m":"ñ"})";
    ASSERT_TRUE(app.handle().emit_json_text("a://x", text));
    EXPECT_EQ(received(app), (std::vector<std::pair<std::string, std::string>> { { "a://x", text } }));
    EXPECT_EQ(shell::detail::AppCore::answer_envelope(true, text), R"({"ok":true,"value":)" + text + "}");
    EXPECT_EQ(shell::detail::AppCore::answer_envelope(false, R"("IO: x")"), R"({"ok":false,"error":"IO: x"})");
}

// While the window is hidden, only the newest event of each listened name is held. On show they
// are sent in the order their newest copies arrived: a1, b1, a2 leaves b1 and then a2.
TEST(ShellApp, AHiddenWindowGetsTheNewestOfEachEventWhenShown)
{
    Harness app(program(), granted_context());
    auto a_listener = app.invoke("plugin:event|listen", { { "event", "a://x" }, { "handler", 1 } });
    ASSERT_TRUE(a_listener && a_listener->ok);
    ASSERT_TRUE(app.invoke("plugin:event|listen", { { "event", "b://y" }, { "handler", 2 } })->ok);
    auto window = app.handle().get_webview_window("main");
    ASSERT_TRUE(window && window->hide());
    // Emits from a worker thread, then pumps so that anything queued for the main thread runs.
    auto emit = [&](char const* event, int n) {
        // From a worker, as the monitor emits.
        std::thread([&] { (void)app.handle().emit(event, { { "n", n } }); }).join();
        app.pump();
    };
    emit("a://x", 1);
    emit("b://y", 1);
    emit("a://x", 2);
    emit("c://z", 1); // nobody listens
    EXPECT_TRUE(received(app).empty());

    ASSERT_TRUE(window->show());
    using Received = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(received(app), (Received { { "b://y", R"({"n":1})" }, { "a://x", R"({"n":2})" } }));
    emit("a://x", 3);
    EXPECT_EQ(received(app).back(), (std::pair<std::string, std::string> { "a://x", R"({"n":3})" }));
    // Once the window is shown, a3 goes out at once, giving three deliveries in total.
    EXPECT_EQ(received(app).size(), 3u);

    // An event already on its way when the window is hidden does not replace a newer one.
    std::thread([&] { (void)app.handle().emit("a://x", { { "n", 5 } }); }).join();
    // n=5 was queued while the window was visible and runs in the pump below, after the hide. It
    // must neither reach the hidden page nor replace the held n=6.
    ASSERT_TRUE(window->hide());
    std::thread([&] { (void)app.handle().emit("a://x", { { "n", 6 } }); }).join();
    app.pump();
    ASSERT_TRUE(window->show());
    EXPECT_EQ(received(app).back(), (std::pair<std::string, std::string> { "a://x", R"({"n":6})" }));
    EXPECT_EQ(received(app).size(), 4u);

    // Held events go to the listeners the page has when it is shown again.
    ASSERT_TRUE(window->hide());
    emit("a://x", 4);
    emit("b://y", 2);
    ASSERT_TRUE(app.invoke("plugin:event|unlisten", { { "event", "a://x" }, { "eventId", a_listener->value } })->ok);
    ASSERT_TRUE(window->show());
    EXPECT_EQ(received(app).back(), (std::pair<std::string, std::string> { "b://y", R"({"n":2})" }));
    EXPECT_EQ(received(app).size(), 5u);
}

TEST(ShellApp, AQueuedEventOlderThanOneThePageHasIsDropped)
{
    Harness app(program(), granted_context());
    ASSERT_TRUE(app.invoke("plugin:event|listen", { { "event", "a://x" }, { "handler", 1 } })->ok);
    ASSERT_TRUE(app.invoke("plugin:event|listen", { { "event", "b://y" }, { "handler", 2 } })->ok);
    auto window = app.handle().get_webview_window("main");
    ASSERT_TRUE(window);
    // From a worker, as the monitor emits: queued for the main thread while the window is visible.
    auto emit = [&](char const* event, int n) { std::thread([&] { (void)app.handle().emit(event, { { "n", n } }); }).join(); };
    using Received = std::vector<std::pair<std::string, std::string>>;

    emit("a://x", 5);
    emit("b://y", 1); // another name: older than {"n":6} but not overtaken
    ASSERT_TRUE(window->hide());
    emit("a://x", 6); // held
    ASSERT_TRUE(window->show());
    // a5 was queued before the hide but runs only now. It is older than the a6 the page received
    // on show, so it is dropped, while b1, with no newer copy, still arrives.
    app.pump();
    EXPECT_EQ(received(app), (Received { { "a://x", R"({"n":6})" }, { "b://y", R"({"n":1})" } }));

    // Hidden again before the queue runs, the older one is not held for the next show either.
    emit("a://x", 7);
    // a7 is queued while the window is visible, and a8 is held and delivered on the next show. The
    // pump then runs a7 while the window is hidden again; a7 is older than a8, so it is neither
    // held nor sent on the following show.
    ASSERT_TRUE(window->hide());
    emit("a://x", 8);
    ASSERT_TRUE(window->show());
    ASSERT_TRUE(window->hide());
    app.pump();
    ASSERT_TRUE(window->show());
    // A shown window still gets each new event at once.
    emit("a://x", 9);
    // With the window shown, a9 is delivered by this pump with nothing held; the expected list
    // contains no a7.
    app.pump();
    EXPECT_EQ(received(app),
        (Received { { "a://x", R"({"n":6})" }, { "b://y", R"({"n":1})" }, { "a://x", R"({"n":8})" }, { "a://x", R"({"n":9})" } }));
}

// Op points to a const Window member returning expected, so each case can list its window
// operations as data.
TEST(ShellApp, AMinimizedWindowGetsTheNewestOfEachEventOnceRestored)
{
    using Op = std::expected<void, shell::Error> (shell::Window::*)() const;
    struct Case {
        char const* name;
        std::vector<Op> away;    // after the window was shown
        std::vector<Op> restore; // in order
        std::size_t back_at;     // the step of `restore` at which the page catches up
    };
    // back_at is the 1-based restore step after which the page has caught up. In the tray
    // sequence, show alone does not restore a minimized window, so catching up waits for
    // unminimize at step 2. A window that is both minimized and hidden needs both operations, in
    // either order.
    Case const cases[] = {
        { "minimized, unminimize", { &shell::Window::minimize }, { &shell::Window::unminimize }, 1 },
        { "minimized, set_focus", { &shell::Window::minimize }, { &shell::Window::set_focus }, 1 },
        { "minimized, the tray's \"Abrir panel\"", { &shell::Window::minimize },
            { &shell::Window::show, &shell::Window::unminimize, &shell::Window::set_focus }, 2 },
        { "minimized and hidden, show then unminimize", { &shell::Window::minimize, &shell::Window::hide },
            { &shell::Window::show, &shell::Window::unminimize }, 2 },
        { "minimized and hidden, unminimize then show", { &shell::Window::minimize, &shell::Window::hide },
            { &shell::Window::unminimize, &shell::Window::show }, 2 },
    };
    using Received = std::vector<std::pair<std::string, std::string>>;
    Received const before { { "a://x", R"({"n":1})" } };
    // Before the catch-up, a2 is replaced by the newer a3, and the held events come out in the
    // order their newest copies arrived: b1 and then a3.
    Received const caught_up { { "a://x", R"({"n":1})" }, { "b://y", R"({"n":1})" }, { "a://x", R"({"n":3})" } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Harness app(program(), granted_context());
        ASSERT_TRUE(app.invoke("plugin:event|listen", { { "event", "a://x" }, { "handler", 1 } })->ok);
        ASSERT_TRUE(app.invoke("plugin:event|listen", { { "event", "b://y" }, { "handler", 2 } })->ok);
        auto window = app.handle().get_webview_window("main");
        ASSERT_TRUE(window);
        // From a worker, as the monitor emits.
        auto emit = [&](char const* event, int n) {
            std::thread([&] { (void)app.handle().emit(event, { { "n", n } }); }).join();
            app.pump();
        };
        emit("a://x", 1);
        for (auto op : c.away)
            ASSERT_TRUE(((*window).*op)());
        emit("a://x", 2);
        emit("b://y", 1);
        emit("a://x", 3);
        EXPECT_EQ(received(app), before);
        for (std::size_t step = 1; step <= c.restore.size(); ++step) {
            ASSERT_TRUE(((*window).*c.restore[step - 1])());
            EXPECT_EQ(received(app), step < c.back_at ? before : caught_up) << "after step " << step;
        }
        // After the restore, the window must be visible and not minimized, and a4 must arrive at
        // once as the fourth delivery.
        EXPECT_TRUE(app.window_visible());
        EXPECT_FALSE(app.window_minimized());
        emit("a://x", 4);
        EXPECT_EQ(received(app).back(), (std::pair<std::string, std::string> { "a://x", R"({"n":4})" }));
        EXPECT_EQ(received(app).size(), 4u);
    }
}

TEST(ShellApp, AnEventQueuedBeforeTheWindowIsMinimizedIsHeld)
{
    Harness app(program(), granted_context());
    ASSERT_TRUE(app.invoke("plugin:event|listen", { { "event", "a://x" }, { "handler", 1 } })->ok);
    auto window = app.handle().get_webview_window("main");
    ASSERT_TRUE(window);
    // Queued for the main thread while the window is on screen, run once it is iconified.
    std::thread([&] { (void)app.handle().emit("a://x", { { "n", 1 } }); }).join();
    // The event is queued while the window is on screen, but the window is minimized before the
    // pump. The event is held for the iconified page and delivered on unminimize.
    ASSERT_TRUE(window->minimize());
    app.pump();
    EXPECT_TRUE(received(app).empty());
    ASSERT_TRUE(window->unminimize());
    EXPECT_EQ(received(app), (std::vector<std::pair<std::string, std::string>> { { "a://x", R"({"n":1})" } }));
}

TEST(ShellApp, ExitWithACodeRaisesTheExitRequestFirst)
{
    Harness app(program(), granted_context());
    std::vector<std::string> seen;
    app.set_run_event_callback([&](shell::AppHandle const&, shell::RunEvent& event) {
        seen.push_back(event.kind == shell::RunEvent::Kind::ExitRequested ? "requested" : "exit");
    });
    app.invoke("quit");
    // A callback that does not prevent the exit sees ExitRequested followed by Exit, and the loop
    // ends with the requested code.
    EXPECT_EQ(seen, (std::vector<std::string> { "requested", "exit" }));
    EXPECT_EQ(app.exit_requests(), std::vector<int> { 0 });
    EXPECT_EQ(app.exit_code(), 0);
}

TEST(ShellApp, APreventedExitKeepsTheLoop)
{
    Harness app(program(), granted_context());
    app.set_run_event_callback([](shell::AppHandle const&, shell::RunEvent& event) {
        if (event.kind == shell::RunEvent::Kind::ExitRequested)
            event.prevent_exit();
    });
    // Preventing the exit leaves the request recorded (code 3) but gives no exit code.
    app.handle().exit(3);
    app.pump(); // the request runs on the loop, after the caller returned
    EXPECT_EQ(app.exit_requests(), std::vector<int> { 3 });
    EXPECT_EQ(app.exit_code(), std::nullopt);
}

TEST(ShellApp, ALostDisplayIsToldOnTheThreadThatFoundItAndAsksNothingOfTheLoop)
{
    // GDK ends the process right after the loss is told: what is told through the
    // loop is never told.
    struct Seen {
        shell::RunEvent::Kind kind;
        std::optional<int> code;
        std::thread::id thread;
        // The defaulted == also compares thread ids, so a report made on any thread other than the
        // finder fails the comparison.
        bool operator==(Seen const&) const = default;
    };
    struct Watcher : shell::Plugin {
        std::vector<Seen> seen;
        std::string_view name() const override { return "watcher"; }
        void on_run_event(shell::AppHandle const&, shell::RunEvent& event) override
        {
            seen.push_back({ event.kind, event.code, std::this_thread::get_id() });
        }
    };
    auto watcher = std::make_shared<Watcher>();
    auto builder = program();
    builder.plugin(watcher);
    Harness app(std::move(builder), granted_context());
    std::vector<Seen> seen;
    app.set_run_event_callback([&](shell::AppHandle const&, shell::RunEvent& event) {
        seen.push_back({ event.kind, event.code, std::this_thread::get_id() });
    });
    std::thread::id finder;
    std::thread([&] {
        finder = std::this_thread::get_id();
        app.lose_display();
    }).join();
    // Both the plugin and the run callback are told once, with code 1 and the finder's thread id.
    std::vector<Seen> const told { { shell::RunEvent::Kind::DisplayLost, 1, finder } };
    EXPECT_EQ(watcher->seen, told);
    EXPECT_EQ(seen, told);
    app.pump();
    EXPECT_EQ(seen, told) << "nothing was queued for the loop";
    EXPECT_TRUE(app.exit_requests().empty());
    EXPECT_EQ(app.exit_code(), std::nullopt);
}

TEST(ShellApp, CloseRequestsGoThroughTheHook)
{
    bool prevent = true;
    auto builder = program();
    builder.on_window_event([&](shell::Window const& window, shell::WindowEvent& event) {
        if (event.kind == shell::WindowEvent::Kind::CloseRequested && prevent) {
            event.prevent_close();
            (void)window.hide();
        }
    });
    Harness app(std::move(builder), granted_context());
    // The hook prevents the close and hides the window instead. request_close reports false, and
    // the only window call recorded is "hide", while the window still exists.
    EXPECT_FALSE(app.request_close());
    EXPECT_FALSE(app.window_visible());
    EXPECT_EQ(app.window_calls(), std::vector<std::string> { "hide" });
    EXPECT_TRUE(app.handle().get_webview_window("main").has_value());

    prevent = false;
    // Without prevention, the close goes ahead and "main" is no longer found.
    EXPECT_TRUE(app.request_close());
    EXPECT_FALSE(app.handle().get_webview_window("main").has_value());
    // The last window closed: the exit request has no code, the loop ends with 0.
    EXPECT_EQ(app.exit_requests(), std::vector<int> { 0 });
    EXPECT_EQ(app.exit_code(), 0);
}

TEST(ShellApp, WindowCallsFromOtherThreadsHopOntoTheMainThread)
{
    Harness app(program(), granted_context());
    auto window = app.handle().get_webview_window("main");
    ASSERT_TRUE(window);
    // hide called from a worker is queued for the main thread, so nothing changes until the pump
    // runs.
    std::thread([w = *window] { (void)w.hide(); }).join();
    EXPECT_TRUE(app.window_visible()); // not yet: queued for the main thread
    app.pump();
    EXPECT_FALSE(app.window_visible());
    // Only window "main" exists in the context, so any other label is not found.
    EXPECT_FALSE(app.handle().get_webview_window("otra").has_value());
}

// What the program follows to reach a window hidden in a tray that goes: each
// change of tray_shows_icon(), from its answer when the handler was set.
TEST(ShellApp, TheTrayHandlerHearsEachChangeOfWhetherATrayShowsTheIcon)
{
    std::vector<bool> heard;
    // The test starts with no tray host, so tray_shows_icon() starts false.
    Harness app(program(), granted_context(), { .tray_host = false });
    // Set from another thread, it is set on the main thread, as it is called there.
    std::thread([&heard, handle = app.handle()] {
        handle.on_tray_shown_change([&heard](shell::AppHandle const& from, bool shown) {
            // By the time the handler runs, tray_shows_icon() already reports the new value.
            EXPECT_EQ(from.tray_shows_icon(), shown);
            heard.push_back(shown);
        });
    }).join();
    app.pump();
    // Starting from false: false is no change, true is heard, true again is no change, and false
    // is heard. That gives {true, false}.
    for (bool host : { false, true, true, false })
        app.set_tray_host(host);
    EXPECT_EQ(heard, (std::vector<bool> { true, false }));
}

// Puts an environment variable back as it was when the test ends.
class KeptVariable {
public:
    // Records the current value when the variable is set. An unset variable stays nullopt, which
    // the destructor tells apart from an empty value.
    explicit KeptVariable(char const* name)
        : m_name(name)
    {
        if (char const* value = std::getenv(name))
            m_value = value;
    }
    // Restores the recorded value, or unsets the variable if it had none.
    ~KeptVariable()
    {
        if (m_value)
            ::setenv(m_name, m_value->c_str(), 1);
        else
            ::unsetenv(m_name);
    }
    // Copying is deleted so each saved variable is restored by exactly one destructor.
    KeptVariable(KeptVariable const&) = delete;
    KeptVariable& operator=(KeptVariable const&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the object; string literals are used
    // here.
    char const* m_name;
    std::optional<std::string> m_value;
};

// Each folder reads its variable at call time, including changes made after the Harness was built.
// An absolute value is used with the identifier appended. A relative or unset value falls back to
// the folder under HOME, and with HOME also unset the call fails.
TEST(ShellApp, AppFoldersFollowTheirXdgVariable)
{
    struct Case {
        char const* variable;
        std::expected<std::filesystem::path, shell::Error> (shell::AppHandle::*folder)() const;
        char const* under_home;
    };
    for (auto const& c : { Case { "XDG_DATA_HOME", &shell::AppHandle::app_data_dir, "/home/ana/.local/share/com.example.test" },
             Case { "XDG_CACHE_HOME", &shell::AppHandle::app_cache_dir, "/home/ana/.cache/com.example.test" } }) {
        SCOPED_TRACE(c.variable);
        // These objects are declared inside the loop, so each case restores the three variables
        // when it ends.
        KeptVariable data("XDG_DATA_HOME");
        KeptVariable cache("XDG_CACHE_HOME");
        KeptVariable home("HOME");
        Harness app(program(), granted_context());
        auto handle = app.handle();
        // Each folder reads its own variable only.
        ::setenv("XDG_DATA_HOME", "/srv/datos", 1);
        ::setenv("XDG_CACHE_HOME", "/srv/cache", 1);
        ::setenv(c.variable, "/srv/propio", 1);
        // The other variable is set to a different path, so a folder that read the wrong variable
        // would give a different result.
        EXPECT_EQ((handle.*c.folder)().value(), "/srv/propio/com.example.test");
        ::setenv(c.variable, "relativo", 1);
        ::setenv("HOME", "/home/ana", 1);
        EXPECT_EQ((handle.*c.folder)().value(), c.under_home);
        ::unsetenv(c.variable);
        EXPECT_EQ((handle.*c.folder)().value(), c.under_home);
        ::unsetenv("HOME");
        EXPECT_FALSE((handle.*c.folder)());
    }
}

}
