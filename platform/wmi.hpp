#pragma once
// The WMI client: connections to a namespace and WQL queries that give rows
// of typed values. On Linux the provider answers from the kernel's
// power-supply, thermal-zone and DMI files; tests install an in-memory one.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/wmi_error.hpp"

namespace platform::wmi {

struct Variant;
using Array = std::vector<Variant>;
struct Empty { bool operator==(const Empty&) const = default; };
struct Null { bool operator==(const Null&) const = default; };
struct Unknown { bool operator==(const Unknown&) const = default; };   // a COM interface
struct Object; // a WMI class object: its properties
using Row = std::map<std::string, Variant, std::less<>>;

struct Object {
    std::shared_ptr<const Row> properties;
    bool operator==(const Object& other) const;
};

// The seventeen kinds, in the order the client declares them.
struct Variant {
    using Value = std::variant<Empty, Null, std::string, int8_t, int16_t, int32_t, int64_t, float, double, bool,
        uint8_t, uint16_t, uint32_t, uint64_t, Array, Unknown, Object>;
    Value value;

    Variant() = default;
    template<typename T>
        requires std::is_constructible_v<Value, T>
    Variant(T v) : value(std::move(v)) { }
    bool operator==(const Variant&) const = default;
};

// Answers queries on one namespace.
class Connection {
public:
    virtual ~Connection() = default;
    // The rows in the order the provider gives them.
    [[nodiscard]] virtual std::expected<std::vector<Row>, WmiError> query(std::string_view wql) = 0;
};

// Opens connections: the Linux provider by default; tests install their own.
class Provider {
public:
    virtual ~Provider() = default;
    [[nodiscard]] virtual std::expected<std::unique_ptr<Connection>, WmiError> connect(std::string_view name_space) = 0;
};

// Connects to a namespace such as "root\\cimv2" through the installed provider.
[[nodiscard]] std::expected<std::unique_ptr<Connection>, WmiError> connect(std::string_view name_space);

// Installs a provider for every later connect (nullptr restores the Linux one).
// Returns the previous one. For tests; not meant to change while queries run.
std::shared_ptr<Provider> set_provider(std::shared_ptr<Provider>);

// The Linux provider over a sysfs root ("/sys", or VELMORA_SYSFS_ROOT when set).
std::shared_ptr<Provider> make_linux_provider(std::string sysfs_root);

}
