#pragma once
// The WQL the provider understands: SELECT * FROM <Class> and
// SELECT <Property>, ... FROM <Class>. Keywords are case-insensitive.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::wmi {

struct WqlSelect {
    std::vector<std::string> properties; // empty for "*"
    std::string class_name;
};

// None when the text is not such a query.
std::optional<WqlSelect> parse_wql(std::string_view text);

}
