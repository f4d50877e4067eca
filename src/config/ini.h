// Reader for the INI dialect of config.ini.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "common/expected.h"

namespace kvx::ini {

/// Keys of one section with their values; a repeated key keeps the later value.
using Section = std::map<std::string, std::string>;

/// All sections by name; a repeated section merges into one. Keys before the first
/// section header are kept under the name "" (nothing reads them).
using File = std::map<std::string, Section>;

/// Parses the text by config.ini's reading rules. Errors: "unclosed section: %s",
/// "error creating new section: empty section name", "key-value delimiter not found: %s",
/// "missing closing key quote: %s", and "missing closing value quote: %s" for a backquoted
/// value still open at the end of the text.
Expected<File> parse(std::string_view text);

}  // namespace kvx::ini
