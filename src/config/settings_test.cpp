// The settings' table against the operator's guide: every setting of config.ini has its row
// in the guide's "config.ini" chapter, under its section, with the template's value, the
// default and the template's comment; every row there names a setting of the table.
#include "config/settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kvx {
namespace {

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

std::string trimmed(const std::string& s) {
    const auto first = s.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

/// The cells of a table row "| a | b | c |".
std::vector<std::string> cells(const std::string& row) {
    std::vector<std::string> out;
    std::size_t start = row.find('|') + 1;
    for (std::size_t bar; (bar = row.find('|', start)) != std::string::npos; start = bar + 1)
        out.push_back(trimmed(row.substr(start, bar - start)));
    return out;
}

/// The guide's "config.ini" chapter: its text, and the key rows of each "### [Section]"
/// table by section and key (the row's cells).
struct Chapter {
    std::string text;
    std::map<std::string, std::map<std::string, std::vector<std::string>>> rows;
};

Chapter readChapter() {
    const std::string path = std::string(KVX_SOURCE_DIR) + "/docs/operating.md";
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "cannot read " << path;
    Chapter chapter;
    bool inside = false;
    std::string section;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with("## ")) inside = line == "## config.ini";
        if (!inside) continue;
        chapter.text += line + '\n';
        if (line.starts_with("### ")) {
            const bool one = line.starts_with("### [") && line.ends_with("]") && line.find(',') == std::string::npos;
            section = one ? line.substr(5, line.size() - 6) : "";
        } else if (!section.empty() && line.starts_with("| `")) {
            auto row = cells(line);
            std::string key = row.front().substr(1, row.front().size() - 2);
            EXPECT_TRUE(chapter.rows[section].emplace(key, row).second) << "[" << section << "] " << key << " twice";
        }
    }
    EXPECT_FALSE(chapter.text.empty()) << path << " has no chapter \"## config.ini\"";
    return chapter;
}

/// How the guide shows a value of the template or a default: a text in backticks ("empty"
/// when it is empty), a number as it is, a yes/no word.
struct Shown {
    std::string operator()(std::string Config::*f) const { return text(Config{}.*f); }
    std::string operator()(int Config::*f) const { return std::to_string(Config{}.*f); }
    std::string operator()(std::chrono::seconds Config::*f) const { return std::to_string((Config{}.*f).count()); }
    std::string operator()(bool Config::*f) const { return Config{}.*f ? "yes" : "no"; }
    std::string operator()(const TextTable&) const { return ""; }
    std::string operator()(const RateTable&) const { return ""; }

    static std::string text(const std::string& v) { return v.empty() ? "empty" : "`" + v + "`"; }
};

TEST(Settings, EverySettingHasItsRowInTheGuide) {
    const Chapter chapter = readChapter();
    const std::string text = collapsed(chapter.text);
    for (const Setting& s : kSettings) {
        const std::string section(s.section);
        const std::string where = "[" + section + "] " + std::string(isTable(s) ? "" : s.key);
        if (isTable(s)) {
            // A table section has its bullet: "* `[TaxLabels]` "<the comment's first line>"".
            const std::string_view first = s.comment.substr(0, s.comment.find('\n'));
            const std::string bullet = "`[" + section + "]` \"" + collapsed(first) + "\"";
            EXPECT_NE(text.find(bullet), std::string::npos) << where << ": no " << bullet << " in docs/operating.md";
            continue;
        }
        auto sectionRows = chapter.rows.find(section);
        if (sectionRows == chapter.rows.end() || !sectionRows->second.contains(std::string(s.key))) {
            ADD_FAILURE() << where << ": no row \"| `" << s.key << "` | ...\" under \"### [" << section
                          << "]\" in docs/operating.md";
            continue;
        }
        const auto& row = sectionRows->second.at(std::string(s.key));
        ASSERT_GE(row.size(), 4u) << where;
        // Template | If missing | Meaning.
        EXPECT_EQ(row[1], Shown::text(std::string(s.templateValue))) << where << ": the template's value";
        const std::string byDefault = std::visit(Shown{}, s.field);
        if (byDefault == "empty")
            EXPECT_TRUE(row[2] == "empty" || row[2] == "required" || row[2] == "working directory")
                << where << ": the default is empty, the guide says " << row[2];
        else
            EXPECT_EQ(row[2], byDefault) << where << ": the default";
        // The meaning quotes the template's comment, or its start.
        const std::string comment = collapsed(s.comment);
        const std::string& meaning = row[3];
        const auto close = meaning.find('"', 1);
        const std::string quoted = meaning.starts_with('"') && close != std::string::npos
                                       ? meaning.substr(1, close - 1)
                                       : std::string();
        EXPECT_TRUE(!quoted.empty() && comment.starts_with(quoted) && quoted.size() >= std::min<std::size_t>(12, comment.size()))
            << where << ": the meaning should start with the template's comment in quotes, \"" << comment << "\"";
    }
}

TEST(Settings, EveryRowOfTheGuideNamesASetting) {
    std::set<std::pair<std::string, std::string>> known;
    for (const Setting& s : kSettings) known.emplace(s.section, s.key);
    for (const auto& [section, rows] : readChapter().rows)
        for (const auto& [key, row] : rows)
            EXPECT_TRUE(known.contains({section, key})) << "docs/operating.md describes [" << section << "] " << key
                                                        << ", which config.ini does not have";
}

}  // namespace
}  // namespace kvx
