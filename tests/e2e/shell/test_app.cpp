// A small program on the shell for the end-to-end tests: a dispatcher with a few
// commands, a close hook that can be told to refuse, an exit on request, a
// window minimized at start when SHELL_E2E_START_MINIMIZED is set, and another
// start page of the embedded ones when SHELL_E2E_START_PAGE names it.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "shell/app.hpp"
#include "shell/plugins.hpp"

namespace {

std::atomic<bool> prevent_close { false };
std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

shell::Task<void> emit_later(shell::AppHandle app, std::string event, nlohmann::json payload, shell::Responder responder)
{
    // From a worker thread, as the program's monitor does.
    auto blocking = co_await app.runtime().spawn_blocking([] { return 41; });
    payload["fromWorker"] = blocking.value_or(0) + 1;
    (void)app.emit(event, payload);
    responder.resolve(nullptr);
}

bool dispatch(shell::Invoke& call)
{
    auto const& cmd = call.command;
    if (cmd == "echo") {
        call.responder.resolve(call.args);
    } else if (cmd == "fail") {
        call.responder.reject(nlohmann::json("Valor de límite no soportado (55). Permitidos: [60, 80, 100]"));
    } else if (cmd == "emit_from_worker") {
        call.app.runtime().spawn(emit_later(call.app, call.args.value("event", "test://tick"),
            call.args.value("payload", nlohmann::json::object()), call.responder));
    } else if (cmd == "prevent_close") {
        prevent_close = call.args.value("prevent", false);
        call.responder.resolve(nullptr);
    } else if (cmd == "minimize_main") {
        // As the program minimizes its window for want of a tray; on Wayland nothing else can.
        auto window = call.app.get_webview_window("main");
        call.responder.resolve(window && window->minimize().has_value());
    } else if (cmd == "close_main") {
        auto window = call.app.get_webview_window("main");
        call.responder.resolve(window.has_value());
        if (window)
            (void)window->close();
    } else if (cmd == "exit_with") {
        call.responder.resolve(nullptr);
        call.app.exit(call.args.value("code", 0));
    } else if (cmd == "bench_config") {
        char const* n = std::getenv("SHELL_E2E_BENCH_ROUND_TRIPS");
        call.responder.resolve(nlohmann::json { { "roundTrips", n ? std::atoi(n) : 0 } });
    } else if (cmd == "bench_result") {
        auto times = call.args.value("roundTripsMs", std::vector<double> {});
        std::sort(times.begin(), times.end());
        // The page's clock is coarse; the mean over the whole run is the finer figure.
        if (!times.empty())
            std::printf("round trip median %.3f ms, p95 %.3f ms, mean %.3f ms over %zu calls\n", times[times.size() / 2],
                times[times.size() * 95 / 100], call.args.value("totalMs", 0.0) / static_cast<double>(times.size()), times.size());
        std::fflush(stdout);
        call.responder.resolve(nullptr);
        call.app.exit(0);
    } else if (cmd == "painted") {
        auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        std::printf("first paint after %.1f ms\n", ms);
        std::fflush(stdout);
        call.responder.resolve(ms);
        if (std::getenv("SHELL_E2E_EXIT_AFTER_PAINT") && !std::getenv("SHELL_E2E_BENCH_ROUND_TRIPS"))
            call.app.exit(std::atoi(std::getenv("SHELL_E2E_EXIT_AFTER_PAINT")));
    } else {
        return false;
    }
    return true;
}

}

int main()
{
    auto context = shell::generate_context_on_thread();
    if (!context) {
        std::fprintf(stderr, "%s\n", context.error().message.c_str());
        return 1;
    }
    if (char const* page = std::getenv("SHELL_E2E_START_PAGE"))
        context->windows.front().url = page;
    shell::Builder builder;
    builder.plugin(shell::plugins::log({ { shell::log::Output::Stdout }, shell::log::Level::Info, {} }))
        .plugin(shell::plugins::links())
        .plugin(shell::plugins::opener())
        .setup([](shell::AppHandle const& app) -> std::expected<void, shell::Error> {
            // Minimized before the window is first shown, as the program starts with no tray host.
            if (std::getenv("SHELL_E2E_START_MINIMIZED")) {
                if (auto window = app.get_webview_window("main"))
                    (void)window->minimize();
            }
            return {};
        })
        .invoke_handler(dispatch)
        .on_window_event([](shell::Window const& window, shell::WindowEvent& event) {
            if (event.kind == shell::WindowEvent::Kind::CloseRequested && prevent_close) {
                event.prevent_close();
                (void)window.hide();
                std::printf("close prevented\n");
                std::fflush(stdout);
            }
        });
    auto app = std::move(builder).build(std::move(*context));
    if (!app) {
        std::fprintf(stderr, "error al construir la aplicación: %s\n", app.error().message.c_str());
        return 1;
    }
    app->run([](shell::AppHandle const&, shell::RunEvent& event) {
        if (event.kind == shell::RunEvent::Kind::ExitRequested) {
            std::printf("exit requested %s\n", event.code ? std::to_string(*event.code).c_str() : "none");
            std::fflush(stdout);
        }
    });
}
