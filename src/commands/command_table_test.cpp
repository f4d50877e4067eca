// The command table: every row is in the operator's guide, as its usage line.
#include "commands/command_table.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace kvx {
namespace {

// The "Commands" section of the operator's guide, up to the next heading.
std::string commandsSection() {
    const std::string path = std::string(KVX_SOURCE_DIR) + "/docs/operating.md";
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "cannot read " << path;
    std::string line, section;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.starts_with("#")) {
            if (inside) break;
            inside = line == "### Commands";
            continue;
        }
        if (inside) section += line + "\n";
    }
    return section;
}

// A command added to the table (or its usage changed) without its line in the guide fails here.
TEST(CommandTable, TheOperatorsGuideListsEveryCommand) {
    const std::string section = commandsSection();
    ASSERT_FALSE(section.empty()) << "docs/operating.md has no \"### Commands\" section";
    for (const Command& c : commandTable()) {
        SCOPED_TRACE(std::string(c.name));
        // The usage line starts a line of the section, alone or before its explanation.
        bool listed = false;
        std::istringstream lines(section);
        for (std::string line; std::getline(lines, line);) {
            // The guide shows the executable by its full path, in quotes: the command is what follows.
            if (const auto exe = line.find("kvxagent.exe\""); line.starts_with("\"") && exe != std::string::npos)
                line = "kvxagent" + line.substr(exe + std::string_view("kvxagent.exe\"").size());
            if (line.starts_with(c.usage) && (line.size() == c.usage.size() || line[c.usage.size()] == ' '))
                listed = true;
        }
        EXPECT_TRUE(listed) << "docs/operating.md's Commands do not list \"" << c.usage << "\"";
        EXPECT_TRUE(c.usage.starts_with("kvxagent " + std::string(c.name))) << c.usage;
    }
}

}  // namespace
}  // namespace kvx
