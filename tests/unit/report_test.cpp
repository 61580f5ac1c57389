/*
 * Tests the battery report code: finding the cell after a label cell in a powercfg HTML page,
 * reading mWh figures and cycle counts from those cells, naming the report file and stamping it
 * with an RFC 3339 time, running powercfg into a folder, and writing the report as JSON. The
 * generation tests replace powercfg with FakePrograms, whose answer copies a fixture page to the
 * path given after "/output". They also pass a scripted clock, so the file name and generatedAt
 * can be checked exactly. A real clock and an emptied PATH cover the remaining cases.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/file.hpp"
#include "platform/text.hpp"
#include "report.hpp"
#include "support/fake_programs.hpp"
#include "support/temp_dir.hpp"

using velmora::AppError;
using velmora::BatteryReport;
using velmora::ReportFigures;
using velmora::testing::FakeAnswer;
using velmora::testing::FakePrograms;
using velmora::testing::TempDir;
using namespace std::chrono;

namespace velmora {

// gtest finds these printers by argument-dependent lookup in the types' namespace, so a failed
// comparison shows, for example, "{cycles 152, design 57020, full 47440}" instead of raw bytes; an
// unset cycle count prints as "none".
void PrintTo(const ReportFigures& figures, std::ostream* out)
{
    *out << fmt::format("{{cycles {}, design {}, full {}}}",
        figures.cycle_count ? std::to_string(*figures.cycle_count) : "none", figures.design_capacity_mwh,
        figures.full_charge_capacity_mwh);
}

// A failed report comparison shows the report's JSON text.
void PrintTo(const BatteryReport& report, std::ostream* out) { *out << write_battery_report(report); }

}

namespace {

std::filesystem::path fixture_path(const char* name)
{
    // The fixtures root comes from the VELMORA_FIXTURES_DIR build macro; the pages sit in its
    // "powercfg" subfolder.
    return std::filesystem::path(VELMORA_FIXTURES_DIR) / "powercfg" / name;
}

std::string fixture(const char* name)
{
    auto text = platform::read_file(fixture_path(name));
    // Reading failure is recorded as a non-fatal failure rather than aborting, so the caller still
    // gets a string.
    if (!text)
        ADD_FAILURE() << "fixture " << name << ": " << text.error().message();
    // An unreadable fixture yields "", so extraction then gives no figures and the comparison
    // fails next to the recorded read error.
    return text.value_or("");
}

// powercfg writes `page` to the path after "/output" and ends with `exit_code`.
FakeAnswer writing_report(const std::filesystem::path& page, int exit_code = 0)
{
    FakeAnswer answer;
    answer.copy_to_arg_after = "/output";
    answer.source = page;
    // A non-zero exit code still leaves the page written, which lets a test check that a failed
    // run is not read.
    answer.exit_code = exit_code;
    return answer;
}

// A clock that gives each of its times in turn.
velmora::ReportClock clock_of(std::vector<system_clock::time_point> times)
{
    // The times and the counter live behind shared pointers, so every copy of the returned clock
    // advances the same position.
    auto shared = std::make_shared<std::vector<system_clock::time_point>>(std::move(times));
    auto next = std::make_shared<std::size_t>(0);
    // The index is clamped to the last time: with times {t1, t2}, the readings give t1, t2, t2,
    // t2, and so on.
    return [shared, next] { return (*shared)[std::min((*next)++, shared->size() - 1)]; };
}

system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds fraction = {})
{
    // sys_days counts days since the UTC epoch, so the result is a UTC instant; time_point_cast
    // truncates the fraction to system_clock's own tick.
    return time_point_cast<system_clock::duration>(
        sys_days { year { y } / month { mo } / day { d } } + hours { h } + minutes { mi } + seconds { s } + fraction);
}

std::string row(std::string_view label, std::string_view value)
{
    // Builds one table row with the label wrapped in a span inside its cell, as the comment above
    // the tests describes.
    return fmt::format("<tr><td><span class=\"label\">{}</span></td><td>{}</td></tr>", label, value);
}

}

// Windows wraps every label of the installed-batteries table in a span inside
// its cell; these pages are written that way.
TEST(BatteryReport, ReadsTheFiguresOfARealisticEnglishPage)
{
    // ReportFigures is ordered cycle count, design capacity, full charge capacity, the same values
    // the generation test expects from this page.
    EXPECT_EQ(velmora::extract_report_figures(fixture("battery-report-en.html")), (ReportFigures { 152, 57020, 47440 }));
}

TEST(BatteryReport, ReadsTheFiguresOfARealisticSpanishPage)
{
    // Its labels are written "Capacidad de diseño", found by "CAPACIDAD DE DISEÑO".
    EXPECT_EQ(velmora::extract_report_figures(fixture("battery-report-es.html")), (ReportFigures { 87, 50240, 42530 }));
}

TEST(BatteryReport, FindsTheCellAfterALabelCell)
{
    struct Case {
        const char* name;
        std::string html;
        const char* label;
        std::optional<std::string> cell;
    };
    // A nullopt cell means extract_report_cell finds no label cell followed directly by a value
    // cell holding plain text.
    const Case cases[] = {
        { "bare label", "<td>DESIGN CAPACITY</td><td>42,530 mWh</td>", "DESIGN CAPACITY", "42,530 mWh" },
        { "label in a span", "<td><span class=\"label\">DESIGN CAPACITY</span></td><td>57,020 mWh</td>", "DESIGN CAPACITY",
            "57,020 mWh" },
        { "label in nested inline tags", "<td> <b><span class='label' title=\"x\">\n DESIGN CAPACITY \n</span></b> </td><td>1 mWh</td>",
            "DESIGN CAPACITY", "1 mWh" },
        { "self-closing tag before the label", "<td><br/>DESIGN CAPACITY</td><td>2 mWh</td>", "DESIGN CAPACITY", "2 mWh" },
        { "cells with attributes", "<td class=\"label\" style=\"a\">DESIGN CAPACITY</td>\n<td class=\"mw\">3 mWh</td>",
            "DESIGN CAPACITY", "3 mWh" },
        { "other letter case", "<TD><Span>Design Capacity</Span></TD><TD>4 mWh</TD>", "DESIGN CAPACITY", "4 mWh" },
        { "white space and line breaks around both", "<td>\r\n   DESIGN CAPACITY\r\n  </td>\r\n <td>\r\n 5 mWh \r\n</td>",
            "DESIGN CAPACITY", "5 mWh" },
        { "upper-case Ñ in a lower-case label", "<td>Capacidad de diseño</td><td>42.530 mWh</td>", "CAPACIDAD DE DISEÑO",
            "42.530 mWh" },
        { "lower-case ñ in an upper-case label", "<td>CAPACIDAD DE DISEÑO</td><td>6 mWh</td>", "capacidad de diseño", "6 mWh" },
        { "first of two", "<td>CYCLE COUNT</td><td>7</td><td>CYCLE COUNT</td><td>8</td>", "CYCLE COUNT", "7" },
        { "value cell holding markup", "<td>CYCLE COUNT</td><td><span>9</span></td>", "CYCLE COUNT", std::nullopt },
        // The cell text needs one character, so a blank cell gives its blank; it holds no figure either way.
        { "blank value cell", "<td>CYCLE COUNT</td><td> </td>", "CYCLE COUNT", " " },
        { "value cell of several blanks gives the last", "<td>CYCLE COUNT</td><td> \t\u00a0\u3000</td>", "CYCLE COUNT", "\u3000" },
        { "Unicode white space around the value", "<td>DESIGN CAPACITY</td><td>\u00a0\u2028 42 mWh\u3000\u0085\r\n</td>",
            "DESIGN CAPACITY", "42 mWh" },
        { "white space inside the value kept", "<td>CYCLE COUNT</td><td>  1  2  </td>", "CYCLE COUNT", "1  2" },
        // Not white space to Unicode, but the regex engine's \s takes it, as the old pattern did.
        { "Mongolian vowel separator trimmed", "<td>CYCLE COUNT</td><td>\u180e7\u180e</td>", "CYCLE COUNT", "7" },
        { "a long blank run around the value", "<td>DESIGN CAPACITY</td><td>" + std::string(100'000, ' ') + "8 mWh"
            + std::string(100'000, ' ') + "</td>", "DESIGN CAPACITY", "8 mWh" },
        // Such a run used to stop the search at the engine's limit before it reached the next pair.
        { "a long blank run before markup, then the pair", "<td>DESIGN CAPACITY</td><td>" + std::string(100'000, ' ')
            + "<b>-</b></td><td>DESIGN CAPACITY</td><td>9 mWh</td>", "DESIGN CAPACITY", "9 mWh" },
        { "empty value cell", "<td>CYCLE COUNT</td><td></td>", "CYCLE COUNT", std::nullopt },
        { "label with more words", "<td>DESIGN CAPACITY X</td><td>1 mWh</td>", "DESIGN CAPACITY", std::nullopt },
        { "label inside other text", "<td><span>AT DESIGN CAPACITY</span></td><td>1 mWh</td>", "DESIGN CAPACITY", std::nullopt },
        { "text between label and next cell", "<td>DESIGN CAPACITY</td>x<td>1 mWh</td>", "DESIGN CAPACITY", std::nullopt },
        // Inline tags never stand for a cell boundary, so an empty cell after the label does not reach further.
        { "empty cell after the label", "<td>DESIGN CAPACITY</td><td></td><td>1 mWh</td>", "DESIGN CAPACITY", std::nullopt },
        { "empty cell before the label", "<td></td><td>DESIGN CAPACITY</td><td>1 mWh</td>", "DESIGN CAPACITY", "1 mWh" },
        { "label split by a cell", "<td>DESIGN</td><td>CAPACITY</td><td>1 mWh</td>", "DESIGN CAPACITY", std::nullopt },
        { "no label", "<td>NAME</td><td>5B10W51867</td>", "DESIGN CAPACITY", std::nullopt },
        { "no html", "", "DESIGN CAPACITY", std::nullopt },
        { "label with pattern characters", "<td>A.B (c)</td><td>v</td>", "A.B (c)", "v" },
        { "pattern characters taken literally", "<td>AxB (c)</td><td>v</td>", "A.B (c)", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The label is matched literally and case-insensitively, including non-ASCII letters such
        // as Ñ/ñ, as the "pattern characters" and case rows show.
        EXPECT_EQ(velmora::extract_report_cell(c.html, c.label), c.cell);
    }
}

// The value cell used to be matched as \s*([^<]+?)\s*: the same cells must give
// the same texts, blank cells included.
TEST(BatteryReport, CellTextIsWhatTheLazyPatternGave)
{
    // (?is) makes the match case-insensitive and lets "." cross line breaks. Tags other than td
    // and /td may wrap the label, through the negative lookahead. The lazy capture with trailing
    // \s* is what trims the value.
    auto lazy = platform::Regex::compile(
        R"((?is)<td[^>]*>\s*(?:<(?!/?td\b)[^>]*>\s*)*CYCLE COUNT\s*(?:<(?!/?td\b)[^>]*>\s*)*</td>\s*<td[^>]*>\s*([^<]+?)\s*</td>)");
    ASSERT_TRUE(lazy);
    // The blanks include Unicode spaces, the NEL character and U+180E, all taken by the engine's
    // \s.
    const std::string blanks[] = { "", " ", "\t\n", "  \r\n ", "\u00a0", "\u3000 \u2028", "\u0085", "\u2009\u202f\u205f", "\u180e " };
    const std::string texts[] = { "", "7", "152", "1 2", "42,530 mWh", "-", "\u00f1", "a\u3000b" };
    // "</td >" and "<b>" do not satisfy the pattern's literal "</td>", so those ends expect
    // nullopt. "</TD>" matches through (?i).
    const std::string ends[] = { "</td>", "</TD>", "</td >", "<b>" };
    // 9 blanks × 8 texts × 9 blanks × 4 ends gives 2592 pages compared.
    for (auto const& before : blanks) {
        for (auto const& text : texts) {
            for (auto const& after : blanks) {
                for (auto const& end : ends) {
                    std::string html = "<tr><td>CYCLE COUNT</td><td class=\"v\">" + before + text + after + end + "</tr>";
                    std::optional<std::string> expected;
                    // With before " " and text "", the cell holds only blanks. The leading \s*
                    // backs off one blank so [^<]+? can take a character, giving " "; with several
                    // blanks it captures the last one.
                    if (auto match = lazy->find(html))
                        expected = std::string(*match->group(1));
                    // quoted() makes the blank characters visible in the failure message.
                    EXPECT_EQ(velmora::extract_report_cell(html, "CYCLE COUNT"), expected) << platform::quoted(html);
                }
            }
        }
    }
}

TEST(BatteryReport, ReadsCapacityFigures)
{
    struct Case {
        const char* cell;
        std::optional<double> value;
    };
    // All separators are dropped and the remaining ASCII digits are joined, so "1.234,5 mWh" gives
    // 12345. The unit must be exactly "mWh": "mwh" or no unit gives nullopt.
    const Case cases[] = {
        { "42,530 mWh", 42530 },
        { "42.530 mWh", 42530 },
        { "57,020 mWh\n      ", 57020 },
        { "42530mWh", 42530 },
        { "1.234,5 mWh", 12345 },
        { "1,234,567 mWh", 1234567 },
        { "approx. 900\u00a0mWh", 900 },
        { "42,530 mwh", std::nullopt },
        { "mWh", std::nullopt },
        { ".,. mWh", std::nullopt },
        { "\u0664\u0662 mWh", std::nullopt }, // Arabic-Indic digits: a digit to the pattern, not a number here
        { "42,530", std::nullopt },
        { "-", std::nullopt },
        { "", std::nullopt },
    };
    // The capacity pattern is compiled once and passed into each parse.
    auto pattern = velmora::compile_capacity_pattern();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.cell);
        EXPECT_EQ(velmora::parse_mwh(c.cell, pattern), c.value);
    }
}

TEST(BatteryReport, KeepsOnlyAsciiDigits)
{
    EXPECT_EQ(velmora::digits_only("1.2.3.4"), "1234");
    EXPECT_EQ(velmora::digits_only(" 152\n"), "152");
    EXPECT_EQ(velmora::digits_only("-"), "");
    // Arabic-Indic digits are removed; only the ASCII "9" remains.
    EXPECT_EQ(velmora::digits_only("\u0664\u0662 x9"), "9");
}

TEST(BatteryReport, ReadsEachFormOfTheCycleCount)
{
    struct Case {
        const char* cell;
        std::optional<uint32_t> count;
    };
    const Case cases[] = {
        { "152", 152 },
        { "  152\n      ", 152 },
        { "-", std::nullopt },
        { "1.2.3.4", 1234 },
        { "0", 0 },
        { "4294967295", 4294967295u },
        { "4294967296", std::nullopt },
        { "99999999999999999999999", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.cell);
        // Each cell is placed in the span-labelled row layout inside a table.
        auto figures = velmora::extract_report_figures("<table>" + row("CYCLE COUNT", c.cell) + "</table>");
        EXPECT_EQ(figures.cycle_count, c.count);
    }
}

TEST(BatteryReport, TriesTheEnglishLabelFirstAndTheSpanishOneOnlyWithoutIt)
{
    struct Case {
        const char* name;
        std::string html;
        ReportFigures figures;
    };
    // The English label is chosen whatever its position in the page. When its cell holds no
    // figure, the result keeps the defaults, nullopt and 0, and the Spanish cell is not read.
    const Case cases[] = {
        { "both, English first", row("DESIGN CAPACITY", "1 mWh") + row("CAPACIDAD DE DISEÑO", "2 mWh"), { std::nullopt, 1, 0 } },
        { "both, Spanish first", row("CAPACIDAD DE DISEÑO", "2 mWh") + row("DESIGN CAPACITY", "1 mWh"), { std::nullopt, 1, 0 } },
        // A found cell without a figure is the answer: the other language is not consulted.
        { "English cell without a figure", row("DESIGN CAPACITY", "-") + row("CAPACIDAD DE DISEÑO", "2 mWh"), { std::nullopt, 0, 0 } },
        { "English cycle count without digits", row("CYCLE COUNT", "-") + row("RECUENTO DE CICLOS", "5"), { std::nullopt, 0, 0 } },
        { "Spanish only",
            row("Capacidad de diseño", "2.000 mWh") + row("Capacidad de carga completa", "1.500 mWh") + row("Recuento de ciclos", "3"),
            { 3, 2000, 1500 } },
        { "no labels at all", "<html><body><table><tr><td>NAME</td><td>X</td></tr></table></body></html>", { std::nullopt, 0, 0 } },
        { "nothing", "", { std::nullopt, 0, 0 } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(velmora::extract_report_figures(c.html), c.figures);
    }
}

TEST(BatteryReport, NamesTheFileAfterTheUtcTime)
{
    // Only whole seconds appear in the name; 19:30:05.999 stays 193005 and is not rounded up.
    EXPECT_EQ(velmora::report_file_name(utc(2026, 12, 15, 19, 30, 5, milliseconds { 999 })), "battery-report-20261215-193005.html");
    EXPECT_EQ(velmora::report_file_name(utc(2027, 1, 2, 0, 0, 0)), "battery-report-20270102-000000.html");
    EXPECT_EQ(velmora::report_file_name(utc(2024, 2, 29, 23, 59, 59)), "battery-report-20240229-235959.html");
}

TEST(BatteryReport, WritesTheTimeInRfc3339)
{
    struct Case {
        system_clock::time_point time;
        const char* text;
    };
    // The fraction is written with 3, 6 or 9 digits, the fewest that hold it exactly. So 250 ms
    // gives .250, 120000 ns gives .000120, 1 ns gives .000000001, and a whole second gives none.
    const Case cases[] = {
        { utc(2026, 12, 15, 19, 30, 5), "2026-12-15T19:30:05+00:00" },
        { utc(2026, 12, 15, 19, 30, 5, milliseconds { 250 }), "2026-12-15T19:30:05.250+00:00" },
        { utc(2026, 12, 15, 19, 30, 5, microseconds { 250001 }), "2026-12-15T19:30:05.250001+00:00" },
        { utc(2026, 12, 15, 19, 30, 5, nanoseconds { 1 }), "2026-12-15T19:30:05.000000001+00:00" },
        { utc(2026, 12, 15, 19, 30, 5, nanoseconds { 120000 }), "2026-12-15T19:30:05.000120+00:00" },
        { utc(1970, 1, 1, 0, 0, 0), "1970-01-01T00:00:00+00:00" },
        { utc(1969, 12, 31, 23, 59, 59, milliseconds { 500 }), "1969-12-31T23:59:59.500+00:00" },
        { utc(2000, 2, 29, 9, 5, 7, milliseconds { 7 }), "2000-02-29T09:05:07.007+00:00" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(velmora::format_rfc3339(c.time), c.text);
    }
}

TEST(BatteryReport, GeneratesTheReportIntoTheFolder)
{
    FakePrograms fakes;
    fakes.answer("powercfg", writing_report(fixture_path("battery-report-en.html")));
    TempDir temp;
    // Neither the app folder nor "informes" exists before the call.
    auto folder = temp.path() / "com.velmora.app" / "informes";
    // The file is named after the first reading of the clock, generatedAt after the second.
    auto clock = clock_of({ utc(2026, 12, 15, 19, 30, 5, milliseconds { 10 }), utc(2026, 12, 15, 19, 30, 9, milliseconds { 500 }) });

    auto report = velmora::generate_battery_report(folder, clock);
    ASSERT_TRUE(report) << velmora::error_display(report.error());

    auto path = folder / "battery-report-20261215-193005.html";
    // powercfg is called once with exactly these three arguments, the output path being the folder
    // joined with the name taken from the first clock reading.
    EXPECT_EQ(fakes.calls("powercfg"), (std::vector<std::vector<std::string>> { { "/batteryreport", "/output", path.string() } }));
    EXPECT_EQ(*report,
        (BatteryReport {
            .generated_at = "2026-12-15T19:30:09.500+00:00",
            .html_path = path.string(),
            .cycle_count = 152,
            .design_capacity_mwh = 57020,
            .full_charge_capacity_mwh = 47440,
            .recent_usage = {},
        }));
    // The written page is kept after its figures are read.
    EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(BatteryReport, GeneratedAtIsUtcWithItsOffset)
{
    FakePrograms fakes;
    fakes.answer("powercfg", writing_report(fixture_path("battery-report-es.html")));
    TempDir temp;
    // Flooring drops the fraction. With the same "+00:00" offset, the RFC 3339 strings then
    // compare in time order, because '+' sorts before '.'. So "…:05+00:00" is not above
    // "…:05.123+00:00".
    auto before = floor<seconds>(system_clock::now());
    auto report = velmora::generate_battery_report(temp.path());
    ASSERT_TRUE(report) << velmora::error_display(report.error());
    EXPECT_TRUE(report->generated_at.ends_with("+00:00")) << report->generated_at;
    EXPECT_GE(report->generated_at, velmora::format_rfc3339(before));
    EXPECT_EQ(report->design_capacity_mwh, 50240);
}

TEST(BatteryReport, AFolderThatCannotBeCreatedStopsBeforePowercfg)
{
    FakePrograms fakes;
    fakes.answer("powercfg", writing_report(fixture_path("battery-report-en.html")));
    TempDir temp;
    auto file = temp.path() / "ocupado";
    std::ofstream(file) << "x";

    // A regular file sits where the folder should be, and a path beneath it cannot be created
    // either.
    for (auto const& folder : { file, file / "informes" }) {
        SCOPED_TRACE(folder.string());
        auto report = velmora::generate_battery_report(folder);
        ASSERT_FALSE(report);
        ASSERT_TRUE(report.error().is<AppError::Io>());
        EXPECT_TRUE(velmora::error_display(report.error()).starts_with("IO: ")) << velmora::error_display(report.error());
    }
    // Neither failed folder led to a powercfg run.
    EXPECT_TRUE(fakes.calls("powercfg").empty());
}

TEST(BatteryReport, AFailingPowercfgGivesItsExitCodeAndNoFigures)
{
    FakePrograms fakes;
    // The page is written all the same; a failed run is not read.
    fakes.answer("powercfg", writing_report(fixture_path("battery-report-en.html"), 1));
    TempDir temp;
    auto report = velmora::generate_battery_report(temp.path(), clock_of({ utc(2026, 12, 15, 19, 30, 5) }));
    ASSERT_FALSE(report);
    ASSERT_TRUE(report.error().is<AppError::Shell>());
    // The message text is checked verbatim, including the "Some(1)" form of the exit code.
    EXPECT_EQ(velmora::error_display(report.error()), "Comando del sistema fallido: powercfg terminó con Some(1)");
}

TEST(BatteryReport, MissingPowercfgIsAShellError)
{
    TempDir empty;
    const char* old = std::getenv("PATH");
    std::string saved = old ? old : "";
    ::setenv("PATH", empty.path().c_str(), 1);
    TempDir temp;
    auto report = velmora::generate_battery_report(temp.path());
    ::setenv("PATH", saved.c_str(), 1);
    ASSERT_FALSE(report);
    EXPECT_EQ(velmora::error_display(report.error()), "Comando del sistema fallido: No such file or directory (os error 2)");
}

TEST(BatteryReport, AnUnreadableFileIsAnIoErrorAndStaysBehind)
{
    TempDir temp;
    auto invalid = temp.path() / "invalid.html";
    // Binary mode writes the 0xFF byte unchanged, making the file invalid UTF-8.
    std::ofstream(invalid, std::ios::binary) << "<td>CYCLE COUNT</td><td>1\xff</td>";

    auto at = utc(2026, 12, 15, 19, 30, 5);
    auto folder = temp.path() / "informes";
    {
        FakePrograms fakes;
        fakes.answer("powercfg", writing_report(invalid));
        auto report = velmora::generate_battery_report(folder, clock_of({ at }));
        ASSERT_FALSE(report);
        EXPECT_EQ(velmora::error_display(report.error()), "IO: stream did not contain valid UTF-8");
        // A page that cannot be read is not removed.
        EXPECT_TRUE(std::filesystem::exists(folder / velmora::report_file_name(at)));
    }
    {
        // powercfg succeeded but wrote nothing.
        FakePrograms fakes;
        // This FakePrograms has no answer for powercfg, so no page is written at the output path.
        auto report = velmora::generate_battery_report(temp.path() / "vacio", clock_of({ at }));
        ASSERT_FALSE(report);
        ASSERT_TRUE(report.error().is<AppError::Io>());
        EXPECT_EQ(velmora::error_display(report.error()), "IO: No such file or directory (os error 2)");
    }
}

TEST(BatteryReport, JsonHasTheSixKeysInOrder)
{
    BatteryReport report {
        .generated_at = "2026-12-15T19:30:09.500+00:00",
        .html_path = "/home/ana/.local/share/com.velmora.app/battery-report-20261215-193005.html",
        .cycle_count = 152,
        .design_capacity_mwh = 57020,
        .full_charge_capacity_mwh = 47440.5,
        .recent_usage = {},
    };
    // A double is always written with a fractional part (57020 becomes 57020.0), while cycleCount
    // is written as an integer.
    EXPECT_EQ(velmora::write_battery_report(report),
        R"({"generatedAt":"2026-12-15T19:30:09.500+00:00",)"
        R"("htmlPath":"/home/ana/.local/share/com.velmora.app/battery-report-20261215-193005.html",)"
        R"("cycleCount":152,"designCapacityMwh":57020.0,"fullChargeCapacityMwh":47440.5,"recentUsage":[]})");

    // An unset cycle count must appear as a JSON null rather than be omitted.
    report.cycle_count.reset();
    report.design_capacity_mwh = 0;
    report.html_path = "C:\\Users\\Ana \"A\"";
    // Parsing the output back checks that the backslash and quotes in the path are escaped and
    // survive a round trip.
    auto parsed = nlohmann::ordered_json::parse(velmora::write_battery_report(report));
    EXPECT_TRUE(parsed["cycleCount"].is_null());
    EXPECT_EQ(parsed["htmlPath"], "C:\\Users\\Ana \"A\"");
    std::vector<std::string> keys;
    // ordered_json keeps keys in the order they appear in the text, so this reads the written key
    // order.
    for (auto const& [key, value] : parsed.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string> { "generatedAt", "htmlPath", "cycleCount", "designCapacityMwh", "fullChargeCapacityMwh", "recentUsage" }));
}
