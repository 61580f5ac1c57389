/*
 * Builds and drives the tray icon, and decides where the main window goes when no tray shows the
 * icon. Menu and icon events are routed to on_menu_event and on_tray_icon_event, and limit and
 * report choices run their blocking work through spawn_blocking. A TrayPlacement record, created
 * on first use and registered with the app, is shared by start_hidden, the hide and show calls,
 * on_tray_shown_change and the delayed end_tray_wait. In that record, waiting with wait_number
 * marks a hidden start still waiting for a tray. minimized_for_tray marks a window that can be
 * moved into a tray when one appears.
 */
#include "tray.hpp"

#include "commands.hpp"
#include "lib.hpp"
#include "report.hpp"
#include "state.hpp"
#include "shell/log.hpp"
#include "tray_icon_png.hpp"

namespace velmora {

namespace {

constexpr std::string_view TARGET = "velmora_lib";

shell::Task<void> apply_tray_limit(shell::AppHandle app, std::shared_ptr<const ChargeLimitBackend> backend, uint8_t limit)
{
    // The backend is captured by its shared pointer, so it stays alive while the job runs on a
    // blocking thread.
    auto job = [backend, limit] { return backend->set_limit(limit); };
    auto applied = co_await app.runtime().spawn_blocking(std::move(job));
    // A refusal or a lost job leaves nothing to report: the tray has nowhere to show it.
    if (applied && *applied)
        (void)emit_vendor_update(app);
}

// Where the program has put the main window for want of a tray. Main thread.
struct TrayPlacement {
    // Started hidden with no tray yet: the window waits unmapped for one.
    bool waiting = false;
    // The count rises with each start_hidden, so a delayed end_tray_wait carrying an older number
    // is ignored.
    std::uint64_t wait_number = 0;
    // Minimized because no tray showed the icon, and not restored by the user since.
    bool minimized_for_tray = false;
};

// The first call registers a new record. The record is looked up again afterwards, so the caller
// always gets the one the app actually holds.
std::shared_ptr<TrayPlacement> placement(const shell::AppHandle& app)
{
    if (auto found = app.state<TrayPlacement>())
        return found;
    (void)app.manage(std::make_shared<TrayPlacement>());
    return app.state<TrayPlacement>();
}

void minimize_for_want_of_tray(const shell::Window& window, std::function<void(const shell::Window&)> left_in_sight)
{
    // The flag is set before minimizing, so on_tray_shown_change can later hide this window once a
    // tray shows the icon.
    placement(window.app())->minimized_for_tray = true;
    if (left_in_sight)
        (void)window.minimize_or(std::move(left_in_sight));
    else
        (void)window.minimize();
}

void end_tray_wait(const shell::AppHandle& app, std::uint64_t number)
{
    auto place = placement(app);
    // The call does nothing if the wait has already ended (through show_main_window or a tray
    // appearing) or if a newer start_hidden has replaced it.
    if (!place->waiting || place->wait_number != number)
        return;
    place->waiting = false;
    auto window = get_main_window(app);
    // If there is no window, or a tray now shows the icon, the window stays hidden in the tray.
    if (!window || app.tray_shows_icon())
        return;
    shell::log::info(TARGET, "ninguna bandeja ha mostrado el icono: se minimiza la ventana");
    minimize_for_want_of_tray(*window, nullptr);
}

shell::Task<void> end_tray_wait_later(shell::AppHandle app, std::chrono::milliseconds wait, std::uint64_t number)
{
    co_await app.runtime().sleep(wait);
    // The timer runs on the runtime, but the placement record is touched only back on the main
    // thread.
    app.run_on_main_thread([app, number] { end_tray_wait(app, number); });
}

shell::Task<void> tray_generate_report(shell::AppHandle app)
{
    auto folder = app.app_data_dir();
    // The report goes into the app data folder, or into the system temporary folder when that
    // folder is unavailable.
    auto target = folder ? *folder : system_temp_dir();
    auto job = [target] { return generate_battery_report(target); };
    (void)co_await app.runtime().spawn_blocking(std::move(job));
}

}

// The limit ids follow the form "limit_N" so that parse_limit_id can turn them into a charge
// limit.
shell::Menu tray_menu()
{
    using shell::MenuEntry;
    return {
        MenuEntry::item("show", "Abrir panel"),
        MenuEntry::submenu("Límite de carga",
            {
                MenuEntry::item("limit_60", "60 % (máxima vida)"),
                MenuEntry::item("limit_80", "80 % (balance)"),
                MenuEntry::item("limit_100", "100 % (sin límite)"),
            }),
        MenuEntry::item("report", "Generar informe"),
        MenuEntry::separator(),
        MenuEntry::item("quit", "Salir"),
    };
}

shell::RgbaImage tray_icon_image()
{
    auto decoded = shell::RgbaImage::decode(TRAY_ICON_PNG);
    if (decoded)
        return std::move(*decoded);
    // If the embedded PNG fails to decode, a fully transparent 32 by 32 RGBA image is used, with 4
    // zero bytes per pixel.
    return shell::RgbaImage { std::vector<uint8_t>(32 * 32 * 4, 0), 32, 32 };
}

std::expected<void, shell::TrayError> build_tray(const shell::AppHandle& app)
{
    // Left clicks do not open the menu; on_tray_icon_event uses them to show the window instead.
    auto built = shell::TrayIconBuilder("main")
                     .application_id(app.config().identity.identifier)
                     .tooltip("Velmora")
                     .icon(tray_icon_image())
                     .menu(tray_menu())
                     .show_menu_on_left_click(false)
                     .on_menu_event([app](const shell::MenuEvent& event) { on_menu_event(app, event); })
                     .on_tray_icon_event([app](const shell::TrayIcon&, const shell::TrayIconEvent& event) { on_tray_icon_event(app, event); })
                     .build(app.trays());
    // After the build, so that the change is told against what the icon shows now.
    app.on_tray_shown_change(on_tray_shown_change);
    if (!built)
        return std::unexpected(built.error());
    return {};
}

void on_tray_icon_event(const shell::AppHandle& app, const shell::TrayIconEvent& event)
{
    // Only the release of the left button counts, so a single click shows the window once.
    if (event.kind == shell::TrayIconEvent::Kind::Click && event.button == shell::MouseButton::Left
        && event.button_state == shell::MouseButtonState::Up)
        show_main_window(app);
}

// Accepts one optional '+' followed by ASCII digits up to 255. For example, "limit_080" gives 80,
// while "limit_256", "limit_" and "limit_-5" each give none.
std::optional<uint8_t> parse_limit_id(std::string_view id)
{
    constexpr std::string_view PREFIX = "limit_";
    if (!id.starts_with(PREFIX))
        return std::nullopt;
    auto rest = id.substr(PREFIX.size());
    if (rest.starts_with('+'))
        rest.remove_prefix(1);
    if (rest.empty())
        return std::nullopt;
    unsigned value = 0;
    for (char c : rest) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // The check runs after every digit, so the value can never grow past 2559 and cannot
        // overflow.
        if (value > 255)
            return std::nullopt;
    }
    return static_cast<uint8_t>(value);
}

void on_menu_event(const shell::AppHandle& app, const shell::MenuEvent& event)
{
    if (event.id == "show") {
        show_main_window(app);
    } else if (event.id == "quit") {
        // When AppState is registered, the history is saved before the app exits.
        if (auto state = app.state<AppState>())
            (void)state->history_store->save();
        app.exit(0);
    } else if (event.id == "report") {
        // The report and limit jobs run as spawned tasks, so the menu handler returns immediately.
        app.runtime().spawn(tray_generate_report(app));
    } else if (auto limit = parse_limit_id(event.id)) {
        if (auto state = app.state<AppState>())
            app.runtime().spawn(apply_tray_limit(app, state->backend, *limit));
    }
}

void show_main_window(const shell::AppHandle& app)
{
    auto window = get_main_window(app);
    if (!window)
        return;
    auto place = placement(app);
    // Showing the window ends any pending tray wait, so a delayed end_tray_wait finds nothing to
    // do. Clearing minimized_for_tray keeps a later tray from hiding the window again.
    place->waiting = false;
    place->minimized_for_tray = false;
    (void)window->show();
    (void)window->unminimize();
    (void)window->set_focus();
}

void hide_main_window(const shell::Window& window, std::function<void(const shell::Window&)> left_in_sight)
{
    // With a tray showing the icon the window is hidden; without one it is minimized rather than
    // hidden.
    if (window.app().tray_shows_icon()) {
        placement(window.app())->minimized_for_tray = false;
        (void)window.hide();
    } else {
        minimize_for_want_of_tray(window, std::move(left_in_sight));
    }
}

void start_hidden(const shell::Window& window, std::chrono::milliseconds wait)
{
    auto app = window.app();
    (void)window.hide();
    if (app.tray_shows_icon())
        return;
    auto place = placement(app);
    place->waiting = true;
    // The new number makes any earlier delayed end_tray_wait stale.
    auto const number = ++place->wait_number;
    shell::log::info(TARGET, "ninguna bandeja muestra aún el icono: la ventana espera oculta a que una lo muestre");
    app.runtime().spawn(end_tray_wait_later(app, wait, number));
}

void on_tray_shown_change(const shell::AppHandle& app, bool shown)
{
    auto place = placement(app);
    auto window = get_main_window(app);
    if (shown) {
        // A tray appearing during the wait ends it, and the window stays hidden in that tray.
        if (place->waiting) {
            place->waiting = false;
            shell::log::info(TARGET, "una bandeja muestra el icono: la ventana queda oculta en ella");
        } else if (window && place->minimized_for_tray && window->is_out_of_sight()) {
            place->minimized_for_tray = false;
            shell::log::info(TARGET, "una bandeja vuelve a mostrar el icono: se oculta en ella la ventana minimizada");
            (void)window->hide();
        } else {
            shell::log::info(TARGET, "una bandeja vuelve a mostrar el icono");
        }
        return;
    }
    // A window still waiting for its first tray is minimized when the wait ends.
    if (!window || window->is_visible() || place->waiting) {
        shell::log::info(TARGET, "ninguna bandeja muestra ya el icono");
        return;
    }
    shell::log::info(TARGET, "ninguna bandeja muestra ya el icono: se minimiza la ventana oculta");
    // A hidden window whose tray has gone is minimized, and it is marked so that a returning tray
    // hides it again.
    minimize_for_want_of_tray(*window, nullptr);
}

// Focus means the user has brought the window back, so a returning tray will not hide it.
void on_main_window_focused(const shell::AppHandle& app) { placement(app)->minimized_for_tray = false; }

}
