/*
 * Writes JSON numbers, integers and strings into a caller's buffer, and parses text into
 * nlohmann's ordered_json through a SAX handler of its own. The handler keeps a stack of pointers
 * to the open containers and appends each value to the innermost one, going around ordered_map's
 * unique insert so repeated keys stay in document order. describe_unexpected names a value for
 * reader error messages and is built for both nlohmann json types.
 */
#include "json.hpp"

#include <charconv>
#include <cmath>
#include <vector>

#include <fmt/format.h>

namespace velmora::json {

void append_number(std::string& out, double value)
{
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buffer[32];
    // With no format given, to_chars writes the shortest text that reads back as the same double,
    // which fits in 32 bytes.
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string_view digits(buffer, static_cast<size_t>(end - buffer));
    out += digits;
    // An integral value gets ".0" so it reads back as a float: 50 becomes "50.0", while "1e+20"
    // and "-12.5" stay as they are.
    if (digits.find_first_of(".e") == std::string_view::npos)
        out += ".0";
}

void append_integer(std::string& out, int64_t value)
{
    // 24 bytes holds any int64 in decimal, sign included (at most 20 characters).
    char buffer[24];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, end);
}

void append_string(std::string& out, std::string_view text)
{
    out += '"';
    for (char ch : text) {
        // As unsigned char, bytes 0x80 and above are not below 0x20, so they pass through
        // unchanged and UTF-8 sequences are kept.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20)
                fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
            else
                out += ch;
        }
    }
    out += '"';
}

namespace {

// Builds the DOM itself so that repeated keys survive: members are appended to
// the object's underlying vector instead of going through its unique insert.
class KeepingDuplicates {
public:
    using number_integer_t = Value::number_integer_t;
    using number_unsigned_t = Value::number_unsigned_t;
    using number_float_t = Value::number_float_t;
    using string_t = Value::string_t;
    using binary_t = Value::binary_t;

    bool null() { return put(Value(nullptr)); }
    bool boolean(bool v) { return put(Value(v)); }
    bool number_integer(number_integer_t v) { return put(Value(v)); }
    bool number_unsigned(number_unsigned_t v) { return put(Value(v)); }
    bool number_float(number_float_t v, const string_t&) { return put(Value(v)); }
    bool string(string_t& v) { return put(Value(std::move(v))); }
    bool binary(binary_t&) { return false; }
    bool start_object(std::size_t) { return open(Value::object()); }
    // The key is held until the next value arrives, then consumed by put.
    bool key(string_t& k)
    {
        m_pending_key = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Value::array()); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e)
    {
        m_error = e.what();
        return false;
    }

    Value take() { return std::move(m_root); }
    const std::string& error() const { return m_error; }

private:
    // At the top level the value becomes the root. ordered_map derives from a vector of pairs, so
    // emplacing on that base skips the duplicate check that its own insert makes.
    bool put(Value v)
    {
        if (m_stack.empty()) {
            m_root = std::move(v);
            return true;
        }
        Value& parent = *m_stack.back();
        if (parent.is_array()) {
            parent.get_ref<Value::array_t&>().push_back(std::move(v));
        } else {
            auto& members = parent.get_ref<Value::object_t&>();
            static_cast<std::vector<std::pair<const std::string, Value>>&>(members).emplace_back(std::move(m_pending_key), std::move(v));
        }
        return true;
    }
    // Finds the container put has just placed, so open can push its address. The pointer stays
    // valid because its parent gets no new elements until this child closes.
    Value* last_inserted()
    {
        if (m_stack.empty())
            return &m_root;
        Value& parent = *m_stack.back();
        if (parent.is_array())
            return &parent.get_ref<Value::array_t&>().back();
        auto& members = static_cast<std::vector<std::pair<const std::string, Value>>&>(parent.get_ref<Value::object_t&>());
        return &members.back().second;
    }
    bool open(Value container)
    {
        put(std::move(container));
        m_stack.push_back(last_inserted());
        return true;
    }
    // The SAX parser calls end_object and end_array only to match an earlier start, so the stack
    // is never empty here.
    bool close()
    {
        m_stack.pop_back();
        return true;
    }

    Value m_root;
    std::vector<Value*> m_stack;
    std::string m_pending_key;
    std::string m_error;
};

}

std::expected<Value, std::string> parse_keeping_duplicates(std::string_view text)
{
    if (text.starts_with("\xEF\xBB\xBF"))
        return std::unexpected("expected value at line 1 column 1");
    KeepingDuplicates handler;
    // Passing true for strict makes text after the first document an error.
    bool ok = Value::sax_parse(text.begin(), text.end(), &handler, nlohmann::detail::input_format_t::json, true);
    if (!ok)
        return std::unexpected(handler.error().empty() ? std::string("invalid JSON") : handler.error());
    return handler.take();
}

// A float goes through append_number, so 20.5 gives "floating point `20.5`" and 50.0 gives
// "`50.0`"; a string is quoted and escaped by dump.
template<typename BasicJson>
std::string describe_unexpected(const BasicJson& value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", value.template get<bool>());
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", value.template get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", value.template get<uint64_t>());
    case nlohmann::json::value_t::number_float: {
        std::string number;
        append_number(number, value.template get<double>());
        return fmt::format("floating point `{}`", number);
    }
    case nlohmann::json::value_t::string: return "string " + value.dump();
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
    }
}

// Explicit instantiations let the template, defined only here, link for both json types.
template std::string describe_unexpected(const nlohmann::json&);
template std::string describe_unexpected(const nlohmann::ordered_json&);

}
