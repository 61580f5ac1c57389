#pragma once
// AppError: the program's one error type. Every failure the program reports is
// one of these, and reaches the user as its display text.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "platform/wmi_error.hpp"

namespace velmora {

// An operating-system I/O error kept whole: either a system error code or an
// error that carries its own description.
struct IoError {
    std::error_code code;
    std::string description; // used when `code` is empty

    std::string text() const;
    std::string debug() const;
};

// The I/O error's description for a save when start-up found no data folder
// it could use.
inline constexpr std::string_view NO_DATA_FOLDER = "no hay carpeta de datos utilizable";

class AppError {
public:
    struct Wmi { std::string text; };
    struct Shell { std::string text; };
    struct VendorUnsupported { };
    struct InvalidLimit { uint8_t limit; std::vector<uint8_t> allowed; };
    struct Io { IoError error; };
    struct Parse { std::string text; };
    struct Other { std::string text; };

    using Variant = std::variant<Wmi, Shell, VendorUnsupported, InvalidLimit, Io, Parse, Other>;

    static AppError wmi(std::string text) { return AppError(Wmi { std::move(text) }); }
    static AppError shell(std::string text) { return AppError(Shell { std::move(text) }); }
    static AppError vendor_unsupported() { return AppError(VendorUnsupported {}); }
    static AppError invalid_limit(uint8_t limit, std::vector<uint8_t> allowed) { return AppError(InvalidLimit { limit, std::move(allowed) }); }
    static AppError io(std::error_code code) { return AppError(Io { IoError { code, {} } }); }
    static AppError io(std::string description) { return AppError(Io { IoError { {}, std::move(description) } }); }
    static AppError parse(std::string text) { return AppError(Parse { std::move(text) }); }
    static AppError other(std::string text) { return AppError(Other { std::move(text) }); }

    explicit AppError(Variant value) : m_value(std::move(value)) {}

    const Variant& value() const { return m_value; }
    template<typename T> bool is() const { return std::holds_alternative<T>(m_value); }
    template<typename T> const T& as() const { return std::get<T>(m_value); }

private:
    Variant m_value;
};

template<typename T>
using Result = std::expected<T, AppError>;

// The display text, as the user sees it.
std::string error_display(const AppError&);
// Diagnostic form, e.g. Other("BatteryStaticData no disponible").
std::string error_debug(const AppError&);
// The JSON form: one JSON string holding the display text.
std::string error_to_json(const AppError&);
// The error's cause: the I/O error for Io, none otherwise.
std::optional<IoError> error_source(const AppError&);
// A WMI client error becomes Wmi with the client's complete text.
AppError error_from_wmi(platform::WmiError&&);

}

template<>
struct fmt::formatter<velmora::AppError> : fmt::formatter<std::string_view> {
    auto format(const velmora::AppError& error, format_context& ctx) const
    {
        return fmt::formatter<std::string_view>::format(velmora::error_display(error), ctx);
    }
};
