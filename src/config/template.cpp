// The commented config.ini written on first start, from the settings' table: working values
// for an installation under C:\TELLMAR and a comment above every key, so that it documents
// itself.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/textfmt.h"
#include "config/config.h"
#include "config/settings.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "status/log.h"

namespace kvx {

namespace {

// Each line of `lines` ('\n' between them), with `prefix` before it and a line feed after.
void appendLines(std::string& text, std::string_view prefix, std::string_view lines) {
    for (std::size_t start = 0;;) {
        const std::size_t end = lines.find('\n', start);
        text += prefix;
        text += lines.substr(start, end - start);
        text += '\n';
        if (end == std::string_view::npos) return;
        start = end + 1;
    }
}

// The settings' table written out: each section's header, then each key's block (its comment
// lines and "Key=value"; a table section's entry lines instead), an empty line between
// blocks and before each header. Line feeds only, and the last line ends the file.
std::string templateBody() {
    std::string text;
    for (std::size_t i = 0; i < kSettings.size(); ++i) {
        const Setting& s = kSettings[i];
        if (i > 0) text += '\n';
        if (i == 0 || kSettings[i - 1].section != s.section) {
            text += '[';
            text += s.section;
            text += "]\n";
        }
        appendLines(text, "; ", s.comment);
        if (isTable(s)) {
            appendLines(text, "", s.templateValue);
        } else {
            text += s.key;
            text += '=';
            text += s.templateValue;
            text += '\n';
        }
    }
    return text;
}

}  // namespace

std::string defaultConfigText(std::string_view generated) {
    std::string text = "; Tellmar Configuration\n; Generated: ";
    text += generated;
    text += "\n\n";
    text += templateBody();
    return text;
}

Expected<void> createDefaultConfig(const std::string& path) {
    return platform::writeFile(path,
                               defaultConfigText(dateTimeText(platform::toLocal(systemNow()))));
}

}  // namespace kvx
