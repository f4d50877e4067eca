// The reason table: well formed, and every text in it explained in the operator's guide.
#include "common/reasons.h"

#include <fmt/args.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kvx {
namespace {

/// The literal runs of a format: the text between its replacement fields ("{{" and "}}"
/// stand for one brace each).
std::vector<std::string> fixedRuns(std::string_view format) {
    std::vector<std::string> runs(1);
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        if ((c == '{' || c == '}') && i + 1 < format.size() && format[i + 1] == c) {
            runs.back() += c;
            ++i;
        } else if (c == '{') {
            i = format.find('}', i);
            if (i == std::string_view::npos) break;
            runs.emplace_back();
        } else {
            runs.back() += c;
        }
    }
    return runs;
}

std::string trimmed(const std::string& s) {
    const auto first = s.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

/// Runs of whitespace (line breaks of a wrapped paragraph included) as one blank.
std::string collapsed(std::string_view text) {
    std::string out;
    bool blank = false;
    for (char c : text) {
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
            blank = true;
            continue;
        }
        if (blank && !out.empty()) out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

/// What the guide must hold of an entry: each fixed run of at least 12 characters; for a
/// text without such a run, every fixed run it has.
std::vector<std::string> partsToFind(std::string_view format) {
    std::vector<std::string> all, longOnes;
    for (const auto& r : fixedRuns(format)) {
        std::string t = trimmed(collapsed(r));
        if (t.empty()) continue;
        if (t.size() >= 12) longOnes.push_back(t);
        all.push_back(std::move(t));
    }
    return longOnes.empty() ? all : longOnes;
}

std::string kindText(ReasonKind k) {
    switch (k) {
    case ReasonKind::ErrorReason: return "error reason";
    case ReasonKind::UnknownOutcome: return "unknown outcome";
    case ReasonKind::OperatorMessage: return "operator message";
    }
    return "?";
}

TEST(ReasonTable, NamesAreUniqueAndEveryEntryHasText) {
    std::set<std::string_view> names;
    for (const Reason& r : kReasons) {
        EXPECT_FALSE(r.name.empty());
        EXPECT_TRUE(names.insert(r.name).second) << "name used twice: " << r.name;
        EXPECT_FALSE(partsToFind(r.format).empty()) << r.name << " has no fixed text to search for";
    }
}

TEST(ReasonTable, EveryFormatTakesAsManyValuesAsItHasFields) {
    for (const Reason& r : kReasons) {
        fmt::dynamic_format_arg_store<fmt::format_context> values;
        for (std::size_t i = 0; i < reasons_detail::placeholders(r.format); ++i) values.push_back(7);
        EXPECT_NO_THROW((void)fmt::vformat(r.format, values)) << r.name;
    }
}

TEST(ReasonTable, TextsComeOutAsTheFormatSays) {
    EXPECT_EQ(reasonText<ReasonId::TerminalNotReady>("status request failed: x"),
              "POS terminal not ready: status request failed: x");
    EXPECT_EQ(reasonText<ReasonId::FileNotReady>(), "File not ready after timeout");
    EXPECT_EQ(reasonText<ReasonId::ConfigReadable>(0644, "/a/config.ini"),
              "Warning: config.ini is readable by other users (mode 0644) and holds the bearer token and the PIN; "
              "restrict it with: chmod 600 /a/config.ini");
    EXPECT_EQ(reasonPrefix(ReasonId::OutcomeUnknown), "Outcome of the submission of ");
    EXPECT_EQ(reasonPrefix(ReasonId::FileNotReady), "File not ready after timeout");
}

// The operator's guide explains every text the agent writes for the operator: a text added to
// the table (or changed) without its explanation fails here.
TEST(ReasonTable, TheOperatorsGuideExplainsEveryText) {
    const std::string path = std::string(KVX_SOURCE_DIR) + "/docs/messages.md";
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "cannot read " << path;
    std::stringstream text;
    text << in.rdbuf();
    const std::string guide = collapsed(text.str());

    std::vector<std::string> missing;
    for (const Reason& r : kReasons)
        for (const auto& part : partsToFind(r.format))
            if (guide.find(part) == std::string::npos)
                missing.push_back(std::string(r.name) + " (" + kindText(r.kind) + "): \"" + part + "\"");
    std::string list;
    for (const auto& m : missing) list += "\n  " + m;
    EXPECT_TRUE(missing.empty()) << "docs/messages.md does not explain " << missing.size() << " of the "
                                 << kReasons.size() << " texts of src/common/reasons.h:" << list;
}

}  // namespace
}  // namespace kvx
