#include "config/config.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "common/numbers.h"
#include "common/textfmt.h"
#include "config/ini.h"
#include "platform/fs.h"
#include "status/log.h"

namespace kvx {

std::map<std::string, std::string> builtinTaxLabels() {
    return {{"1", "А"}, {"2", "Е"}, {"4", "К"}};  // Cyrillic A, IE, KA
}

std::map<std::string, double> builtinTaxRates() { return {{"1", 0.0}, {"2", 0.17}, {"4", 0.0}}; }

std::map<std::string, std::string> builtinCharacterMapping() {
    return {{"{", "Š"}, {"}", "Ž"}, {"[", "Č"}, {"]", "Ć"}, {"\\", "Đ"}, {"~", "Č"}};
}

namespace {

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
    SectionView(const ini::File& file, const std::string& name) {
        auto it = file.find(name);
        if (it != file.end()) section_ = &it->second;
    }

    const ini::Section* keys() const { return section_; }
    bool empty() const { return section_ == nullptr || section_->empty(); }

    const std::string* find(const std::string& key) const {
        if (!section_) return nullptr;
        auto it = section_->find(key);
        return it == section_->end() ? nullptr : &it->second;
    }

    // Missing or empty gives the default.
    void text(const std::string& key, std::string& field) const {
        if (auto v = find(key); v && !v->empty()) field = *v;
    }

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

// The values a number setting may take. One below them stands for the lower bound, or for
// the setting's default where the lower bound would mean something else entirely.
struct Bounds {
    std::int64_t min, max;
    bool belowIsDefault = false;
};

// Timeout: 0 is "no limit"; no terminal needs an hour to answer. A negative value once
// meant "no limit" without a word, so it is taken for a slip and the default used.
constexpr Bounds kTimeout{0, 3600, true};
// RetryAttempts: 0 and 1 both mean one attempt; beyond 100 a failing terminal is only
// flooded (a million with no delay made 31,000 requests per file in 25 seconds).
constexpr Bounds kRetryAttempts{0, 100};
// RetryDelay: the pause after attempt n is n times this; beyond an hour a file waits so
// long that it looks lost.
constexpr Bounds kRetryDelay{0, 3600};
// LateSigningMargin: never 0, as a terminal that finishes a request the moment the agent
// gives up on it would then be searched too early; beyond an hour receipts wait too long.
constexpr Bounds kLateSigningMargin{1, 3600};
// WaitWarningSeconds: a receipt that waits longer is worth a warning; beyond a week the
// warning says nothing any more.
constexpr Bounds kWaitWarningSeconds{1, 604800};
// MinFreeSpaceMB: 0 switches the warning off; up to 16 TiB.
constexpr Bounds kMinFreeSpaceMB{0, 16777216};
// PollInterval: the backup scan. Below 1 the poller has always used its default; beyond a
// day it would not catch a missed file on the day it came.
constexpr Bounds kPollInterval{1, 86400, true};

// Reads the number settings that have a range, applying the load's rule to one outside it.
class RangedReader {
public:
    RangedReader(OutOfRange rule, Logger& warnings) : rule_(rule), warnings_(warnings) {}

    // Missing or not a number keeps the default, as for every other number.
    template <class Field>
    void read(const SectionView& section, const std::string& key, const Bounds& b, Field& field) {
        const std::string* text = section.find(key);
        if (!text) return;
        auto v = parseWhole(*text);
        if (!v) return;
        if (*v >= b.min && *v <= b.max) {
            field = Field(*v);
            return;
        }
        if (rule_ == OutOfRange::Refuse) {
            if (!refusal_) refusal_ = Error(fmt::format("{} {} is outside its range {}..{}", key, *text, b.min, b.max));
            return;
        }
        if (*v > b.max) {
            warnings_.printf("WARNING: {} {} is above {}, using {}", key, *text, b.max, b.max);
            field = Field(b.max);
        } else if (b.belowIsDefault) {
            warnings_.printf("WARNING: {} {} is below {}, using the default {}", key, *text, b.min, count(field));
        } else {
            warnings_.printf("WARNING: {} {} is below {}, using {}", key, *text, b.min, b.min);
            field = Field(b.min);
        }
    }

    // The first value refused under OutOfRange::Refuse.
    const std::optional<Error>& refusal() const { return refusal_; }

private:
    static std::int64_t count(int v) { return v; }
    static std::int64_t count(std::chrono::seconds v) { return v.count(); }

    OutOfRange rule_;
    Logger& warnings_;
    std::optional<Error> refusal_;
};

}  // namespace

// Layouts in which the agent takes its own files for new receipts: a processing directory
// that is the inbox (every claimed file arrives again) and an inbox in a dated folder of
// the archive or the error directory (every filed one does). The inbox at the archive's
// root, beside it or in another folder of it is fine: nothing is filed there.
Expected<void> checkLayout(const Config& c) {
    const std::string inbox = platform::comparablePath(c.WatchDir);
    if (platform::comparablePath(c.ProcessingDir) == inbox)
        return Error(fmt::format("ProcessingDir must not be the inbox (WatchDir): both name {}", inbox));
    struct Root {
        std::string_view key;
        const std::string& dir;
        std::string_view receipts;
    };
    for (const Root& r : {Root{"ArchiveDir", c.ArchiveDir, "filed"}, Root{"ErrorDir", c.ErrorDir, "failed"}}) {
        auto below = platform::pathElementsBelow(r.dir, c.WatchDir);
        if (below && !below->empty() && isDateText(below->front()))
            return Error(fmt::format("WatchDir {} lies inside the dated folder {} of {}: {} receipts would come back "
                                     "as new ones",
                                     c.WatchDir, platform::joinPath(r.dir, below->front()), r.key, r.receipts));
    }
    return {};
}

Expected<Config> parseConfig(std::string_view text, Logger& stderrLog, OutOfRange outOfRange) {
    auto parsed = ini::parse(text);
    if (!parsed) return parsed.error();
    const ini::File& file = *parsed;
    Config c;
    RangedReader ranged(outOfRange, stderrLog);

    SectionView paths(file, "Paths");
    paths.text("WatchDir", c.WatchDir);
    paths.text("ArchiveDir", c.ArchiveDir);
    paths.text("ErrorDir", c.ErrorDir);
    paths.text("ProcessingDir", c.ProcessingDir);

    SectionView api(file, "API");
    api.text("Endpoint", c.Endpoint);
    api.text("BearerToken", c.BearerToken);
    api.text("PINCode", c.PINCode);
    api.text("RequestID", c.RequestID);
    ranged.read(api, "Timeout", kTimeout, c.Timeout);
    ranged.read(api, "RetryAttempts", kRetryAttempts, c.RetryAttempts);
    ranged.read(api, "RetryDelay", kRetryDelay, c.RetryDelay);
    ranged.read(api, "LateSigningMargin", kLateSigningMargin, c.LateSigningMargin);

    SectionView invoice(file, "Invoice");
    invoice.text("InvoiceType", c.InvoiceType);
    invoice.text("TransactionType", c.TransactionType);
    invoice.text("PaymentType", c.PaymentType);
    invoice.text("DefaultCashier", c.DefaultCashier);
    invoice.text("DefaultBuyerID", c.DefaultBuyerID);
    invoice.text("InvoiceNumberPrefix", c.InvoiceNumberPrefix);

    SectionView test(file, "Test");
    test.yesNo("TestMode", c.TestMode);
    test.text("TestInvoiceFile", c.TestInvoiceFile);
    test.yesNo("DryRun", c.DryRun);

    SectionView logging(file, "Logging");
    logging.text("Level", c.LogLevel);
    logging.text("FilePath", c.LogFilePath);
    logging.integer("MaxSize", c.MaxLogSize);
    logging.integer("MaxBackups", c.MaxBackups);
    logging.yesNo("Console", c.LogToConsole);

    SectionView service(file, "Service");
    service.yesNo("ProcessOnStartup", c.ProcessOnStartup);
    ranged.read(service, "PollInterval", kPollInterval, c.PollInterval);
    service.integer("MaxConcurrent", c.MaxConcurrent);
    service.text("FileEncoding", c.FileEncoding);
    service.yesNo("WaitForTerminal", c.WaitForTerminal);
    ranged.read(service, "WaitWarningSeconds", kWaitWarningSeconds, c.WaitWarningSeconds);
    ranged.read(service, "MinFreeSpaceMB", kMinFreeSpaceMB, c.MinFreeSpaceMB);

    // A table section with at least one key replaces the built-in table entirely.
    SectionView taxLabels(file, "TaxLabels");
    c.TaxLabels = taxLabels.empty() ? builtinTaxLabels() : *taxLabels.keys();

    SectionView taxRates(file, "TaxRates");
    if (taxRates.empty()) {
        c.TaxRates = builtinTaxRates();
    } else {
        for (const auto& [key, value] : *taxRates.keys())
            if (auto rate = parseDecimal(value)) c.TaxRates[key] = *rate;
    }

    SectionView mapping(file, "CharacterMapping");
    c.CharacterMapping = mapping.empty() ? builtinCharacterMapping() : *mapping.keys();

    SectionView receipt(file, "Receipt");
    receipt.yesNo("SaveImage", c.SaveReceiptImage);
    receipt.yesNo("SaveText", c.SaveReceiptText);
    receipt.text("ImageDir", c.ReceiptImageDir);
    receipt.text("ImageFormat", c.ReceiptImageFormat);

    // Test mode must never produce real fiscal invoices.
    if (c.TestMode && c.InvoiceType != "Training") {
        stderrLog.printf("⚠️  WARNING: TestMode is enabled but InvoiceType is '{}'", c.InvoiceType);
        stderrLog.print("   Automatically overriding to 'Training' to prevent real fiscal invoices");
        c.InvoiceType = "Training";
    }

    if (c.WatchDir.empty() || c.Endpoint.empty() || c.BearerToken.empty()) {
        return Error("missing required configuration fields");
    }
    if (ranged.refusal()) return *ranged.refusal();
    if (auto layout = checkLayout(c); !layout) return layout.error();
    return c;
}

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

Expected<Config> loadConfig(const std::string& path, Logger& stderrLog, OutOfRange outOfRange) {
    auto text = platform::readFile(path);
    if (!text) return text.error();
    return parseConfig(*text, stderrLog, outOfRange);
}

}  // namespace kvx
