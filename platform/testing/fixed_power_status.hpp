#pragma once
// Makes the power status answer a fixed record or error for a scope, then
// puts the previous source back.

#include "platform/power_status.hpp"

namespace platform::testing {

class ScopedPowerStatus {
public:
    explicit ScopedPowerStatus(std::expected<power::SystemPowerStatus, std::error_code> answer)
        : m_previous(power::set_power_status_source([answer] { return answer; }))
    {
    }
    explicit ScopedPowerStatus(uint8_t ac_line_status)
        : ScopedPowerStatus(power::SystemPowerStatus { .ac_line_status = ac_line_status })
    {
    }
    ~ScopedPowerStatus() { power::set_power_status_source(std::move(m_previous)); }
    ScopedPowerStatus(const ScopedPowerStatus&) = delete;
    ScopedPowerStatus& operator=(const ScopedPowerStatus&) = delete;

private:
    power::PowerStatusSource m_previous;
};

}
