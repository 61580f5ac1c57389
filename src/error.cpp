/*
 * Turns an AppError into text in three forms: the display form the user sees, a debug form that
 * names the alternative, and a JSON string holding the display form. Each renderer visits the
 * variant with an Overloaded set of one lambda per alternative, so a new alternative added to
 * AppError::Variant stops these visits compiling until it is handled. IoError chooses between its
 * error code and its own description, and error_source and error_from_wmi link an AppError to its
 * causes.
 */
#include "error.hpp"

#include <nlohmann/json.hpp>

#include "platform/text.hpp"

namespace velmora {

namespace {

// Inherits every lambda's call operator, so std::visit calls the one whose parameter matches the
// alternative held.
template<class... Ts> struct Overloaded : Ts... { using Ts::operator()...; };

// {20, 50, 80} becomes "[20, 50, 80]"; fmt::join prints the bytes as numbers.
std::string limit_list(const std::vector<uint8_t>& values) { return fmt::format("[{}]", fmt::join(values, ", ")); }

}

std::string IoError::text() const
{
    // A zero error_code means the error was built from a description instead of a system code.
    if (!code)
        return description;
    // Code 2, for example, gives the system's message for it followed by "(os error 2)".
    return fmt::format("{} (os error {})", code.message(), code.value());
}

std::string IoError::debug() const
{
    if (!code)
        return fmt::format("Custom {{ error: {} }}", platform::quoted(description));
    return fmt::format("Os {{ code: {}, message: {} }}", code.value(), platform::quoted(code.message()));
}

std::string error_display(const AppError& error)
{
    return std::visit(Overloaded {
                          [](const AppError::Wmi& e) { return "WMI: " + e.text; },
                          [](const AppError::Shell& e) { return "Comando del sistema fallido: " + e.text; },
                          [](const AppError::VendorUnsupported&) { return std::string("Fabricante no soportado para esta operación"); },
                          [](const AppError::InvalidLimit& e) {
                              // Limit 70 with allowed {60, 80} reads "Valor de límite no soportado
                              // (70). Permitidos: [60, 80]".
                              return fmt::format("Valor de límite no soportado ({}). Permitidos: {}", e.limit, limit_list(e.allowed));
                          },
                          [](const AppError::Io& e) { return "IO: " + e.error.text(); },
                          [](const AppError::Parse& e) { return "Parse: " + e.text; },
                          [](const AppError::Other& e) { return e.text; },
                      },
        error.value());
}

std::string error_debug(const AppError& error)
{
    return std::visit(Overloaded {
                          [](const AppError::Wmi& e) { return "Wmi(" + platform::quoted(e.text) + ")"; },
                          [](const AppError::Shell& e) { return "Shell(" + platform::quoted(e.text) + ")"; },
                          [](const AppError::VendorUnsupported&) { return std::string("VendorUnsupported"); },
                          [](const AppError::InvalidLimit& e) { return fmt::format("InvalidLimit({}, {})", e.limit, limit_list(e.allowed)); },
                          [](const AppError::Io& e) { return "Io(" + e.error.debug() + ")"; },
                          [](const AppError::Parse& e) { return "Parse(" + platform::quoted(e.text) + ")"; },
                          [](const AppError::Other& e) { return "Other(" + platform::quoted(e.text) + ")"; },
                      },
        error.value());
}

std::string error_to_json(const AppError& error)
{
    // error_handler_t::replace substitutes invalid UTF-8 in the text rather than making dump
    // throw; -1 means no indentation, and false leaves non-ASCII characters unescaped.
    return nlohmann::json(error_display(error)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<IoError> error_source(const AppError& error)
{
    if (auto const* io = std::get_if<AppError::Io>(&error.value()))
        return io->error;
    return std::nullopt;
}

AppError error_from_wmi(platform::WmiError&& client_error)
{
    platform::WmiError released = std::move(client_error);
    return AppError::wmi(released.text());
}

}
