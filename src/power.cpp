/*
 * Lists and switches power plans through powercfg. list_power_plans captures the `/list` output
 * and hands it to parse_power_plan_list, which turns each matching line into a PowerPlan.
 * activate_power_plan checks its text against the GUID pattern before passing it to
 * run_powercfg_for_effect. write_power_plans turns a plan list into a JSON array. Both patterns
 * are compiled again on each call, and no state is kept between calls.
 */
#include "power.hpp"

#include "json.hpp"
#include "platform/process.hpp"
#include "platform/regex.hpp"
#include "platform/text.hpp"
#include "powercfg.hpp"

namespace velmora {

namespace {

// A plan line reads "<words> GUID<words>: <guid>  (<name>)" with an asterisk
// after the active one, in whatever language the system speaks.
constexpr std::string_view PLAN_LINE_PATTERN = R"((?m)GUID[^:]*:\s*([a-fA-F0-9\-]+)\s+\(([^)]+)\)(\s*\*)?)";
// The pattern is anchored at both ends and has no (?m), so find succeeds only when the entire text
// is one GUID.
constexpr std::string_view GUID_PATTERN
    = "^[a-fA-F0-9]{8}-[a-fA-F0-9]{4}-[a-fA-F0-9]{4}-[a-fA-F0-9]{4}-[a-fA-F0-9]{12}$";

}

Result<std::vector<PowerPlan>> parse_power_plan_list(std::string_view output)
{
    auto pattern = platform::Regex::compile(PLAN_LINE_PATTERN);
    if (!pattern)
        return std::unexpected(AppError::parse(pattern.error().text()));
    std::vector<PowerPlan> plans;
    // Each match gives one plan, and the optional asterisk group marks the active plan. For
    // example, "GUID: abc-1  (Balanced) *" gives guid "abc-1", name "Balanced" and active true.
    // Groups 1 and 2 are required by the pattern, so the empty fallbacks never appear in a match.
    for (auto const& match : pattern->find_all(output)) {
        plans.push_back({
            .guid = std::string(match.group(1).value_or("")),
            .name = std::string(platform::trim_white_space(match.group(2).value_or(""))),
            .active = match.group(3).has_value(),
        });
    }
    return plans;
}

Result<std::vector<PowerPlan>> list_power_plans()
{
    // Capture is needed here because the plans are read from powercfg's standard output.
    auto ran = platform::run_program({ .program = "powercfg", .args = { "/list" }, .streams = platform::Streams::Capture, .timeout = std::nullopt });
    if (!ran)
        return std::unexpected(AppError::shell(ran.error().message));
    return parse_power_plan_list(ran->stdout_text);
}

bool is_power_plan_guid(std::string_view text)
{
    auto pattern = platform::Regex::compile(GUID_PATTERN);
    return pattern && pattern->find(text).has_value();
}

Result<void> activate_power_plan(std::string_view guid)
{
    // The GUID becomes an argument of a system program: nothing else gets that far.
    if (!is_power_plan_guid(guid))
        return std::unexpected(AppError::parse("GUID inválido"));
    // The failure text ends in a space because the exit code is appended directly after it, as in
    // "... salió con Some(1)".
    return run_powercfg_for_effect({ "/setactive", std::string(guid) }, "powercfg /setactive salió con ");
}

std::string write_power_plans(std::span<const PowerPlan> plans)
{
    std::string out = "[";
    for (auto const& plan : plans) {
        // Until the first plan is written, out holds only "[", so every plan except the first is
        // preceded by a comma.
        if (out.size() > 1)
            out += ',';
        out += "{\"guid\":";
        json::append_string(out, plan.guid);
        out += ",\"name\":";
        json::append_string(out, plan.name);
        out += ",\"active\":";
        out += plan.active ? "true" : "false";
        out += '}';
    }
    out += ']';
    return out;
}

}
