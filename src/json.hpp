#pragma once
// JSON helpers shared by the record writers and the strict readers.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora::json {

using Value = nlohmann::ordered_json;

// A JSON number as the records write it ("50.0", "-12.5", "1e+20"); a value
// that is not finite is written as null.
void append_number(std::string& out, double value);
// A JSON string with standard escaping; non-ASCII characters stay as they are.
void append_string(std::string& out, std::string_view text);
// A decimal integer.
void append_integer(std::string& out, int64_t value);

// Parses one JSON document. Unlike nlohmann's DOM parser it keeps every member
// of an object, repeated keys included, in document order, so strict readers
// can see duplicates; and a byte-order mark is an error, not white space.
[[nodiscard]] std::expected<Value, std::string> parse_keeping_duplicates(std::string_view text);

// How serde-style messages name a JSON value that was not what a reader expected:
// "integer `300`", "floating point `20.5`", "string \"80\"", "null", "boolean `true`", "map", "sequence".
template<typename BasicJson>
std::string describe_unexpected(const BasicJson& value);

}
