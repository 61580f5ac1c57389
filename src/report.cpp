/*
 * Produces the battery report and reads figures back out of it. generate_battery_report creates
 * the folder and names the file from the clock. It then has powercfg write the HTML there, reads
 * the file back, checks that it is UTF-8 and passes the text to extract_report_figures. Each
 * figure is located by extract_report_cell, which builds a case-insensitive pattern around a label
 * cell and takes the next cell's text. Capacities then go through parse_mwh and the cycle count
 * through digits_only. utc_parts supplies the UTC fields for both the file name and the RFC 3339
 * stamp, and write_battery_report turns the result into JSON.
 */
#include "report.hpp"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "json.hpp"
#include "platform/file.hpp"
#include "platform/folder.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "platform/try.hpp"
#include "powercfg.hpp"

namespace velmora {

namespace {

using std::chrono::system_clock;

// Inline markup inside a label's cell, such as <span class="label"> or </b>;
// never a cell boundary, so a match cannot run across cells.
constexpr std::string_view INLINE_TAGS = R"((?:<(?!/?td\b)[^>]*>\s*)*)";

// Holds the same label in the two languages the report may be written in.
struct Labels {
    std::string_view english;
    std::string_view spanish;
};

constexpr Labels DESIGN_CAPACITY { "DESIGN CAPACITY", "CAPACIDAD DE DISEÑO" };
constexpr Labels FULL_CHARGE_CAPACITY { "FULL CHARGE CAPACITY", "CAPACIDAD DE CARGA COMPLETA" };
constexpr Labels CYCLE_COUNT { "CYCLE COUNT", "RECUENTO DE CICLOS" };

// A figure's cell: the English label's, or the Spanish one's only when the
// English label finds none. A cell that holds no figure is not passed over.
std::optional<std::string> find_cell(std::string_view html, const Labels& labels)
{
    if (auto cell = extract_report_cell(html, labels.english))
        return cell;
    return extract_report_cell(html, labels.spanish);
}

double capacity(std::string_view html, const Labels& labels, const platform::Regex& pattern)
{
    auto cell = find_cell(html, labels);
    if (!cell)
        return 0;
    // A cell with no "mWh" figure, or one whose figure holds non-ASCII digits, gives 0, just as a
    // missing label does.
    return parse_mwh(*cell, pattern).value_or(0);
}

std::optional<uint32_t> cycle_count(std::string_view html)
{
    auto cell = find_cell(html, CYCLE_COUNT);
    if (!cell)
        return std::nullopt;
    // Everything except ASCII digits is dropped, so "1 234" gives 1234, while a cell with no
    // digits gives an empty string and therefore none.
    std::string digits = digits_only(*cell);
    uint32_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A count larger than uint32_t can hold makes from_chars report out of range, and the cycle
    // count is then none.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

// What the regex engine's \s takes: Unicode white space, and U+180E, which it
// still counts among the horizontal spaces.
bool is_pattern_space(char32_t c) { return platform::is_white_space(c) || c == U'\u180E'; }

// Where the last UTF-8 character of a non-empty text starts.
std::size_t last_character_start(std::string_view text)
{
    // The caller must pass a non-empty text, or this index wraps around. The loop steps back over
    // UTF-8 continuation bytes (10xxxxxx). For "a\xC2\xA0" it starts at index 2, passes the 0xA0
    // byte and stops at 1.
    std::size_t at = text.size() - 1;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
        --at;
    return at;
}

struct UtcParts {
    int year;
    unsigned month, day;
    long hours, minutes, seconds;
    long nanoseconds;
};

UtcParts utc_parts(system_clock::time_point time)
{
    using namespace std::chrono;
    // floor<days> rounds toward the earlier day, even before the epoch, so the remainder used
    // below always lies between 0 and one day.
    auto nanos = time_point_cast<nanoseconds>(time);
    auto day = floor<days>(nanos);
    year_month_day date { day };
    hh_mm_ss clock { floor<nanoseconds>(nanos - day) };
    return {
        .year = static_cast<int>(date.year()),
        .month = static_cast<unsigned>(date.month()),
        .day = static_cast<unsigned>(date.day()),
        .hours = clock.hours().count(),
        .minutes = clock.minutes().count(),
        .seconds = static_cast<long>(clock.seconds().count()),
        .nanoseconds = static_cast<long>(clock.subseconds().count()),
    };
}

}

// extract_report_figures compiles this pattern once and uses it for both capacity lookups. Group 1
// is the run of digits, points and commas.
platform::Regex compile_capacity_pattern()
{
    auto pattern = platform::Regex::compile(R"(([\d.,]+)\s*mWh)");
    // A fixed pattern that does not compile is a broken build, not a runtime condition.
    if (!pattern)
        std::abort();
    return std::move(*pattern);
}

std::optional<std::string> extract_report_cell(std::string_view html, std::string_view label)
{
    // The next cell's whole text is taken and trimmed here: spelt in the pattern
    // as \s*([^<]+?)\s*, a long blank run made the search take quadratic time.
    std::string pattern = fmt::format(R"((?is)<td[^>]*>\s*{0}{1}\s*{0}</td>\s*<td[^>]*>([^<]+)</td>)", INLINE_TAGS,
        platform::Regex::escape(label));
    auto regex = platform::Regex::compile(pattern);
    // A pattern that fails to compile gives none, exactly like a missing cell.
    if (!regex)
        return std::nullopt;
    auto match = regex->find(html);
    if (!match || !match->group(1))
        return std::nullopt;
    std::string_view text = *match->group(1);
    // Trimming uses the same white-space set as the engine's \s, so the result matches what the
    // earlier \s* runs would have removed.
    std::string_view trimmed = platform::trim(text, is_pattern_space);
    // A cell of white space alone gives its last character, as the lazy group
    // of that pattern, which needed one character, did.
    if (trimmed.empty())
        trimmed = text.substr(last_character_start(text));
    return std::string(trimmed);
}

std::optional<double> parse_mwh(std::string_view cell, const platform::Regex& capacity_pattern)
{
    // Only the first figure followed by "mWh" in the cell is read.
    auto match = capacity_pattern.find(cell);
    if (!match || !match->group(1))
        return std::nullopt;
    std::string_view figure = *match->group(1);
    std::string digits;
    // Points and commas are dropped wherever they appear, so a figure made only of them leaves
    // digits empty and gives none.
    for (char c : figure) {
        if (c != ',' && c != '.')
            digits += c;
    }
    // \d takes any script's digits; only ASCII ones make a number here.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    double value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

std::string digits_only(std::string_view text)
{
    std::string out;
    for (char c : text) {
        if (c >= '0' && c <= '9')
            out += c;
    }
    return out;
}

ReportFigures extract_report_figures(std::string_view html)
{
    // The pattern is compiled once per call and shared by both capacity lookups.
    auto pattern = compile_capacity_pattern();
    return {
        .cycle_count = cycle_count(html),
        .design_capacity_mwh = capacity(html, DESIGN_CAPACITY, pattern),
        .full_charge_capacity_mwh = capacity(html, FULL_CHARGE_CAPACITY, pattern),
    };
}

std::string report_file_name(system_clock::time_point time)
{
    auto t = utc_parts(time);
    // Only whole seconds go into the name, for example "battery-report-20261215-193005.html".
    return fmt::format("battery-report-{:04}{:02}{:02}-{:02}{:02}{:02}.html", t.year, t.month, t.day, t.hours, t.minutes,
        t.seconds);
}

std::string format_rfc3339(system_clock::time_point time)
{
    auto t = utc_parts(time);
    std::string out
        = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", t.year, t.month, t.day, t.hours, t.minutes, t.seconds);
    // The fraction uses the fewest digits that hold it exactly. For example, 250000000 ns gives
    // ".250", 2000 ns gives ".000002" and 123 ns gives ".000000123". A whole second adds nothing.
    if (t.nanoseconds % 1'000'000 == 0 && t.nanoseconds != 0)
        out += fmt::format(".{:03}", t.nanoseconds / 1'000'000);
    else if (t.nanoseconds % 1'000 == 0 && t.nanoseconds != 0)
        out += fmt::format(".{:06}", t.nanoseconds / 1'000);
    else if (t.nanoseconds != 0)
        out += fmt::format(".{:09}", t.nanoseconds);
    out += "+00:00";
    return out;
}

Result<BatteryReport> generate_battery_report(const std::filesystem::path& folder)
{
    // The default clock is system_clock::now; the second overload lets a caller supply a fixed
    // time instead.
    return generate_battery_report(folder, [] { return system_clock::now(); });
}

Result<BatteryReport> generate_battery_report(const std::filesystem::path& folder, const ReportClock& clock)
{
    // The folder must exist before powercfg can write into it, and a failure here is reported as
    // an Io error.
    if (auto created = platform::create_private_folders(folder); !created)
        return std::unexpected(AppError::io(created.error()));

    auto path = folder / report_file_name(clock());
    TRY_VOID(run_powercfg_for_effect({ "/batteryreport", "/output", path.string() }, "powercfg terminó con "));

    auto bytes = platform::read_file(path);
    if (!bytes)
        return std::unexpected(AppError::io(bytes.error()));
    // The pattern searches, last_character_start and the space trimming all treat the text as
    // UTF-8, so invalid bytes stop the call here.
    if (!platform::is_valid_utf8(*bytes))
        return std::unexpected(AppError::io(std::string("stream did not contain valid UTF-8")));

    auto figures = extract_report_figures(*bytes);
    return BatteryReport {
        .generated_at = format_rfc3339(clock()),
        .html_path = platform::decode_utf8_lossy(path.native()),
        .cycle_count = figures.cycle_count,
        .design_capacity_mwh = figures.design_capacity_mwh,
        .full_charge_capacity_mwh = figures.full_charge_capacity_mwh,
        .recent_usage = {},
    };
}

std::string write_battery_report(const BatteryReport& report)
{
    std::string out = "{\"generatedAt\":";
    json::append_string(out, report.generated_at);
    out += ",\"htmlPath\":";
    json::append_string(out, report.html_path);
    out += ",\"cycleCount\":";
    // A missing cycle count is written as JSON null, while both capacities are always written as
    // numbers.
    out += report.cycle_count ? std::to_string(*report.cycle_count) : "null";
    out += ",\"designCapacityMwh\":";
    json::append_number(out, report.design_capacity_mwh);
    out += ",\"fullChargeCapacityMwh\":";
    json::append_number(out, report.full_charge_capacity_mwh);
    out += ",\"recentUsage\":[";
    for (std::size_t i = 0; i < report.recent_usage.size(); ++i) {
        auto const& entry = report.recent_usage[i];
        if (i > 0)
            out += ',';
        out += "{\"date\":";
        json::append_string(out, entry.date);
        // The doubled brace in the format string writes the single "}" that closes each usage
        // object.
        out += fmt::format(",\"active\":{},\"suspended\":{}}}", entry.active, entry.suspended);
    }
    out += "]}";
    return out;
}

}
