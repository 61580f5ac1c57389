#include "platform/wmi.hpp"

namespace platform::wmi {

namespace {

class SysfsProvider final : public Provider {
public:
    std::expected<std::unique_ptr<Connection>, WmiError> connect(std::string_view) override
    {
        return std::unexpected(WmiError::hresult(0x8004100E));
    }
};

}

std::shared_ptr<Provider> make_linux_provider(std::string) { return std::make_shared<SysfsProvider>(); }

}
