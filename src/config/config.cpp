/*
 * Turns the text of an INI file into a checked Config. parseConfig starts from the record's own
 * initialisers and visits the rows of kSettings; ReadSetting picks the reader by the type of the
 * field a row sets, so a bad value mostly leaves the default in place. One RangedReader serves the
 * whole load and remembers the first number it refused, which parseConfig reports after the rows
 * are read. The checks across several settings follow: the test-mode override, the required
 * fields, the refusal and the directory layout. loadConfig adds the reading of the file in front.
 */
#include "config/config.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "common/numbers.h"
#include "common/textfmt.h"
#include "config/ini.h"
#include "config/settings.h"
#include "platform/fs.h"
#include "status/log.h"

namespace kvx {

// Stands in for an empty section as a whole: a file that sets one label gets that label alone, not
// these three beside it.
std::map<std::string, std::string> builtinTaxLabels() {
    return {{"1", "А"}, {"2", "Е"}, {"4", "К"}};  // Cyrillic A, IE, KA
}

// Rates are fractions, so 0.17 means 17 percent; the keys are those of builtinTaxLabels.
std::map<std::string, double> builtinTaxRates() { return {{"1", 0.0}, {"2", 0.17}, {"4", 0.0}}; }

// Both "[" and "~" give Č, so the mapping cannot be turned round.
std::map<std::string, std::string> builtinCharacterMapping() {
    return {{"{", "Š"}, {"}", "Ž"}, {"[", "Č"}, {"]", "Ć"}, {"\\", "Đ"}, {"~", "Č"}};
}

namespace {

// Compares whole words in the listed spellings, so "yEs" or a capital "Y" gives nullopt and the
// caller keeps its default.
std::optional<bool> parseYesNo(std::string_view s) {
    static constexpr std::array<std::string_view, 13> yes = {
        "1", "t", "T", "true", "TRUE", "True", "y", "yes", "YES", "Yes", "on", "ON", "On"};
    static constexpr std::array<std::string_view, 13> no = {
        "0", "f", "F", "false", "FALSE", "False", "n", "no", "NO", "No", "off", "OFF", "Off"};
    for (auto w : yes)
        if (s == w) return true;
    for (auto w : no)
        if (s == w) return false;
    return std::nullopt;
}

// Looks keys up in one section; a missing section reads as empty.
class SectionView {
public:
    // Keeps a pointer into `file`, which must therefore outlive the view.
    SectionView(const ini::File& file, const std::string& name) {
        auto it = file.find(name);
        if (it != file.end()) section_ = &it->second;
    }

    const ini::Section* keys() const { return section_; }
    // A section that holds just comments counts as empty, like a missing one; the table settings
    // then take their built-in entries.
    bool empty() const { return section_ == nullptr || section_->empty(); }

    // Null means the key is absent; a key with an empty value gives a pointer to an empty string.
    // The pointer leads into the parsed file.
    const std::string* find(const std::string& key) const {
        if (!section_) return nullptr;
        auto it = section_->find(key);
        return it == section_->end() ? nullptr : &it->second;
    }

    // Missing or empty gives the default.
    void text(const std::string& key, std::string& field) const {
        if (auto v = find(key); v && !v->empty()) field = *v;
    }

    // Text that is no 32-bit number leaves the field as it was, without a warning: MaxBackups=5x
    // stays 30.
    void integer(const std::string& key, int& field) const {
        if (auto v = find(key))
            if (auto n = parseInt32(*v)) field = *n;
    }

    void yesNo(const std::string& key, bool& field) const {
        if (auto v = find(key))
            if (auto b = parseYesNo(*v)) field = *b;
    }

private:
    const ini::Section* section_ = nullptr;
};

// Reads the number settings that have a range, applying the load's rule to one outside it.
class RangedReader {
public:
    RangedReader(OutOfRange rule, Logger& warnings) : rule_(rule), warnings_(warnings) {}

    // Missing or not a number keeps the default, as for every other number.
    template <class Field>
    void read(const SectionView& section, const std::string& key, const Bounds& b, Field& field) {
        // `text` is kept beside the number because messages quote the value as written, "+4000"
        // for example.
        const std::string* text = section.find(key);
        if (!text) return;
        auto v = parseWhole(*text);
        if (!v) return;
        if (*v >= b.min && *v <= b.max) {
            // The range check comes before the conversion, so the 64-bit value is narrowed once it
            // is known to fit.
            field = Field(*v);
            return;
        }
        if (rule_ == OutOfRange::Refuse) {
            // Later refusals are dropped, so the error names the first bad row in the order of
            // kSettings. The load goes on; parseConfig asks for the refusal at the end.
            if (!refusal_) refusal_ = Error(fmt::format("{} {} is outside its range {}..{}", key, *text, b.min, b.max));
            return;
        }
        if (*v > b.max) {
            warnings_.printf("WARNING: {} {} is above {}, using {}", key, *text, b.max, b.max);
            field = Field(b.max);
        } else if (b.belowIsDefault) {
            // The field still holds its initialiser here, so leaving it alone is what applies the
            // default: Timeout=-1 stays 60.
            warnings_.printf("WARNING: {} {} is below {}, using the default {}", key, *text, b.min, count(field));
        } else {
            warnings_.printf("WARNING: {} {} is below {}, using {}", key, *text, b.min, b.min);
            field = Field(b.min);
        }
    }

    // The first value refused under OutOfRange::Refuse.
    const std::optional<Error>& refusal() const { return refusal_; }

private:
    // The two overloads let one warning text serve int and seconds fields alike.
    static std::int64_t count(int v) { return v; }
    static std::int64_t count(std::chrono::seconds v) { return v.count(); }

    OutOfRange rule_;
    Logger& warnings_;
    std::optional<Error> refusal_;
};

// Reads one row of the settings' table into the record, by what its key sets.
struct ReadSetting {
    SectionView section;
    const Setting& setting;
    Config& config;
    RangedReader& ranged;

    std::string key() const { return std::string(setting.key); }

    // std::visit needs an overload for each type a row's field can have; a new type without one
    // does not compile.
    void operator()(std::string Config::*field) const { section.text(key(), config.*field); }
    void operator()(bool Config::*field) const { section.yesNo(key(), config.*field); }
    // An int row with a range is clamped or refused aloud, one without is read silently.
    void operator()(int Config::*field) const {
        if (setting.range)
            ranged.read(section, key(), *setting.range, config.*field);
        else
            section.integer(key(), config.*field);
    }
    // The range is used unchecked, so a row that sets a seconds field must have one.
    void operator()(std::chrono::seconds Config::*field) const {
        ranged.read(section, key(), *setting.range, config.*field);
    }
    // Copies the section whole, entries with empty values included; keys() is not null once
    // empty() is false.
    void operator()(const TextTable& table) const {
        config.*table.field = section.empty() ? table.builtin() : *section.keys();
    }
    // Skips rates it cannot read. If none is readable the table ends up empty, not built-in, since
    // the section did hold keys.
    void operator()(const RateTable& table) const {
        if (section.empty()) {
            config.*table.field = table.builtin();
            return;
        }
        for (const auto& [entry, value] : *section.keys())
            if (auto rate = parseDecimal(value)) (config.*table.field)[entry] = *rate;
    }
};

}  // namespace

// Layouts in which the agent takes its own files for new receipts: a processing directory
// that is the inbox (every claimed file arrives again) and an inbox in a dated folder of
// the archive or the error directory (every filed one does). The inbox at the archive's
// root, beside it or in another folder of it is fine: nothing is filed there.
Expected<void> checkLayout(const Config& c) {
    // Compared in one common form, so "./processing/../inbox/" is recognised as "inbox".
    const std::string inbox = platform::comparablePath(c.WatchDir);
    if (platform::comparablePath(c.ProcessingDir) == inbox)
        return Error(fmt::format("ProcessingDir must not be the inbox (WatchDir): both name {}", inbox));
    struct Root {
        std::string_view key;
        const std::string& dir;
        std::string_view receipts;
    };
    for (const Root& r : {Root{"ArchiveDir", c.ArchiveDir, "filed"}, Root{"ErrorDir", c.ErrorDir, "failed"}}) {
        // Just the first element below the root counts: archive/2025-03-07/in is refused,
        // archive/inbox/2025-03-07 is accepted.
        auto below = platform::pathElementsBelow(r.dir, c.WatchDir);
        if (below && !below->empty() && isDateText(below->front()))
            return Error(fmt::format("WatchDir {} lies inside the dated folder {} of {}: {} receipts would come back "
                                     "as new ones",
                                     c.WatchDir, platform::joinPath(r.dir, below->front()), r.key, r.receipts));
    }
    return {};
}

// The order of the checks decides which error is reported: a syntax error, then missing fields,
// then a refused number, then the layout.
Expected<Config> parseConfig(std::string_view text, Logger& stderrLog, OutOfRange outOfRange) {
    auto parsed = ini::parse(text);
    if (!parsed) return parsed.error();
    const ini::File& file = *parsed;
    Config c;
    RangedReader ranged(outOfRange, stderrLog);

    for (const Setting& setting : kSettings)
        std::visit(ReadSetting{SectionView(file, std::string(setting.section)), setting, c, ranged}, setting.field);

    // Test mode must never produce real fiscal invoices.
    if (c.TestMode && c.InvoiceType != "Training") {
        // The comparison is exact, so "training" is overridden and warned about too.
        stderrLog.printf("⚠️  WARNING: TestMode is enabled but InvoiceType is '{}'", c.InvoiceType);
        stderrLog.print("   Automatically overriding to 'Training' to prevent real fiscal invoices");
        c.InvoiceType = "Training";
    }

    // This comes after the safeguard, so its warnings appear even when the load fails here.
    if (c.WatchDir.empty() || c.Endpoint.empty() || c.BearerToken.empty()) {
        return Error("missing required configuration fields");
    }
    if (ranged.refusal()) return *ranged.refusal();
    if (auto layout = checkLayout(c); !layout) return layout.error();
    return c;
}

// `warning` may be null, and is left untouched for a value within 1..64. A value of 100 returns 64
// with a warning.
int clampedMaxConcurrent(int value, std::string* warning) {
    constexpr int kMaxSlots = 64;
    if (value < 1) {
        if (warning) *warning = fmt::format("WARNING: MaxConcurrent {} is not positive, using 1", value);
        return 1;
    }
    if (value > kMaxSlots) {
        if (warning) *warning = fmt::format("WARNING: MaxConcurrent {} is above {}, using {}", value, kMaxSlots, kMaxSlots);
        return kMaxSlots;
    }
    return value;
}

// A read error is passed on as it is, so the caller can still tell a missing file by its kind.
Expected<Config> loadConfig(const std::string& path, Logger& stderrLog, OutOfRange outOfRange) {
    auto text = platform::readFile(path);
    if (!text) return text.error();
    return parseConfig(*text, stderrLog, outOfRange);
}

}  // namespace kvx
