#include "config/config.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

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

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal number with an optional sign; anything else, including values outside the
// 32-bit range, is not a number.
std::optional<std::int32_t> parseInt32(std::string_view s) {
    std::size_t signLen = (!s.empty() && (s.front() == '+' || s.front() == '-')) ? 1 : 0;
    if (s.size() <= signLen || !isDigit(s[signLen])) return std::nullopt;
    // from_chars takes no leading '+'.
    if (s.front() == '+') s.remove_prefix(1);
    std::int32_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// A decimal floating-point number: optional sign, digits with an optional fraction (or a
// fraction alone), optional exponent ("0.17", "17", "-1", ".5", "1e2"). Words such as
// "inf" or "nan", hexadecimal forms and values outside the double range are not rates.
std::optional<double> parseDecimal(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t intDigits = 0, fracDigits = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++intDigits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && isDigit(s[i])) ++i, ++fracDigits;
    }
    if (intDigits + fracDigits == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t expDigits = 0;
        while (i < s.size() && isDigit(s[i])) ++i, ++expDigits;
        if (expDigits == 0) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;

    // from_chars takes no leading '+'.
    if (s.front() == '+') s.remove_prefix(1);
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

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

}  // namespace

Expected<Config> parseConfig(std::string_view text, Logger& stderrLog) {
    auto parsed = ini::parse(text);
    if (!parsed) return parsed.error();
    const ini::File& file = *parsed;
    Config c;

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
    int timeoutSeconds = static_cast<int>(c.Timeout.count());
    api.integer("Timeout", timeoutSeconds);
    c.Timeout = std::chrono::seconds(timeoutSeconds);
    api.integer("RetryAttempts", c.RetryAttempts);
    api.integer("RetryDelay", c.RetryDelay);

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
    service.integer("PollInterval", c.PollInterval);
    service.integer("MaxConcurrent", c.MaxConcurrent);
    service.text("FileEncoding", c.FileEncoding);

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
    return c;
}

Expected<Config> loadConfig(const std::string& path, Logger& stderrLog) {
    auto text = platform::readFile(path);
    if (!text) return text.error();
    return parseConfig(*text, stderrLog);
}

}  // namespace kvx
