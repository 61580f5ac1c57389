#pragma once
// The WMI client's error: a text worded as the client words it.

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace platform {

class WmiError {
public:
    explicit WmiError(std::string text) : m_text(std::move(text)) {}

    // A failed COM or WMI call: "HRESULT Call failed with: 0x80041010".
    static WmiError hresult(uint32_t code) { return WmiError(fmt::format("HRESULT Call failed with: 0x{:X}", code)); }

    const std::string& text() const { return m_text; }

private:
    std::string m_text;
};

}
