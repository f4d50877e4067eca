// The settings of config.ini in one table: the section and key of each, the field of the
// Config record it sets, the range a number must keep, and what the written template holds
// for it (the comment above it and its value). The reader (config.cpp), the template
// (template.cpp) and the guide's test (settings_test.cpp) all go by this list, so a new
// setting is its field in Config (config.h, which holds the defaults), one row here and its
// row in the operator's guide (docs/operating.md, "config.ini"), which the test checks.
//
// The rows stand in the template's order; the reader reads them in the same order, so the
// warnings of a load come in that order too. Changing a row's comment or value changes the
// template that new installations get: the template's test compares it whole.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config/config.h"

namespace kvx {

/// The values a number setting may take (see OutOfRange). A value below them stands for the
/// lower bound, or for the setting's default where the lower bound would mean something else
/// entirely (`belowIsDefault`).
struct Bounds {
    std::int64_t min, max;
    bool belowIsDefault = false;
};

/// A table section: with at least one key its keys replace the built-in table whole.
struct TextTable {
    std::map<std::string, std::string> Config::*field;
    std::map<std::string, std::string> (*builtin)();
};
/// The same, for decimal numbers; an entry that is no decimal number is left out.
struct RateTable {
    std::map<std::string, double> Config::*field;
    std::map<std::string, double> (*builtin)();
};

/// What a key sets, and so how its value is read: a text (missing or empty keeps the
/// default), a whole number or whole seconds (missing or not a number keeps the default), a
/// yes/no word (any other word keeps the default), or a table section.
using SettingField = std::variant<std::string Config::*, int Config::*, std::chrono::seconds Config::*,
                                  bool Config::*, TextTable, RateTable>;

struct Setting {
    std::string_view section;
    std::string_view key;  // empty for a table section
    SettingField field;
    std::optional<Bounds> range;     // whole numbers and seconds only
    std::string_view comment;        // the template's comment lines above the key, without "; "
    std::string_view templateValue;  // after "Key=" (a table section: its entry lines)
};

// clang-format off
inline constexpr std::array kSettings{
    // ---- [Paths] ------------------------------------------------------------------------------
    Setting{"Paths", "WatchDir", &Config::WatchDir, {},
            "Directory to watch for new INP files",
            R"(C:\TELLMAR\Inbox)"},
    Setting{"Paths", "ArchiveDir", &Config::ArchiveDir, {},
            "Directory for successfully processed files",
            R"(C:\TELLMAR\Archive)"},
    Setting{"Paths", "ErrorDir", &Config::ErrorDir, {},
            "Directory for failed files",
            R"(C:\TELLMAR\Error)"},
    Setting{"Paths", "ProcessingDir", &Config::ProcessingDir, {},
            "Temporary processing directory",
            R"(C:\TELLMAR\Processing)"},

    // ---- [API] --------------------------------------------------------------------------------
    Setting{"API", "Endpoint", &Config::Endpoint, {},
            "KVX POS Terminal API endpoint",
            "http://192.168.1.101:3566/api/invoices"},
    Setting{"API", "BearerToken", &Config::BearerToken, {},
            "Bearer token for authentication (replace with your actual token)",
            "your_bearer_token_here"},
    Setting{"API", "PINCode", &Config::PINCode, {},
            "PIN code for unlocking the security element (4 digits, leave empty if not required)",
            ""},
    Setting{"API", "RequestID", &Config::RequestID, {},
            "Request ID header (optional, for tracking)",
            "12345"},
    // 0 is "no limit"; no terminal needs an hour to answer. A negative value once meant "no
    // limit" without a word, so it is taken for a slip and the default used.
    Setting{"API", "Timeout", &Config::Timeout, Bounds{0, 3600, true},
            "Request timeout in seconds, 0 to 3600 (0 = no limit)",
            "60"},
    // 0 and 1 both mean one attempt; beyond 100 a failing terminal is only flooded (a million
    // with no delay made 31,000 requests per file in 25 seconds).
    Setting{"API", "RetryAttempts", &Config::RetryAttempts, Bounds{0, 100},
            "Number of retry attempts for failed requests, 0 to 100 (0 disables retries)",
            "3"},
    // The pause after attempt n is n times this; beyond an hour a file waits so long that it
    // looks lost.
    Setting{"API", "RetryDelay", &Config::RetryDelay, Bounds{0, 3600},
            "Delay between retries in seconds, 0 to 3600",
            "1"},
    // Never 0, as a terminal that finishes a request the moment the agent gives up on it would
    // then be searched too early; beyond an hour receipts wait too long.
    Setting{"API", "LateSigningMargin", &Config::LateSigningMargin, Bounds{1, 3600},
            "Seconds after Timeout that the terminal may still sign a request left without an answer;\n"
            "until then such a receipt waits and is never taken for unsigned, 1 to 3600",
            "60"},

    // ---- [Invoice] ----------------------------------------------------------------------------
    Setting{"Invoice", "InvoiceType", &Config::InvoiceType, {},
            "Invoice type: Normal, Advance, Credit, Debit",
            "Normal"},
    Setting{"Invoice", "TransactionType", &Config::TransactionType, {},
            "Transaction type: Sale or Refund",
            "Sale"},
    Setting{"Invoice", "PaymentType", &Config::PaymentType, {},
            "Default payment type, used when the INP file does not specify one\n"
            "Valid values: Cash, Card, Check, WireTransfer, Voucher, MobileMoney, Other\n"
            "Cash = gotovina, Card = platna kartica, Check = ček\n"
            "WireTransfer = prenos na račun, Voucher = vaučer\n"
            "MobileMoney = instant plaćanje, Other = drugo bezgotovinsko plaćanje",
            "Cash"},
    Setting{"Invoice", "DefaultCashier", &Config::DefaultCashier, {},
            "Default cashier name",
            "Agent"},
    Setting{"Invoice", "DefaultBuyerID", &Config::DefaultBuyerID, {},
            "Default buyer ID (optional, overridden by the INP file)",
            ""},
    Setting{"Invoice", "InvoiceNumberPrefix", &Config::InvoiceNumberPrefix, {},
            "Invoice number prefix for refunds\n"
            "Example: refund number \"40\" from the INP file with prefix ABC12XYZ-ABC12XYZ-\n"
            "gives the full invoice number ABC12XYZ-ABC12XYZ-40",
            ""},

    // ---- [Test] -------------------------------------------------------------------------------
    Setting{"Test", "TestMode", &Config::TestMode, {},
            "Enable test mode",
            "no"},
    Setting{"Test", "TestInvoiceFile", &Config::TestInvoiceFile, {},
            "Custom test invoice file (JSON format)",
            ""},
    Setting{"Test", "DryRun", &Config::DryRun, {},
            "Dry run mode: show curl commands without calling the API (yes/no)",
            "no"},

    // ---- [Logging] ----------------------------------------------------------------------------
    Setting{"Logging", "Level", &Config::LogLevel, {},
            "Log level: DEBUG, INFO, WARN, ERROR",
            "INFO"},
    Setting{"Logging", "FilePath", &Config::LogFilePath, {},
            "Log file path",
            R"(C:\TELLMAR\Logs\agent.log)"},
    Setting{"Logging", "MaxSize", &Config::MaxLogSize, {},
            "Maximum log file size in MB",
            "10"},
    Setting{"Logging", "MaxBackups", &Config::MaxBackups, {},
            "Number of log files to keep",
            "30"},
    Setting{"Logging", "Console", &Config::LogToConsole, {},
            "Log to console (yes/no)",
            "yes"},

    // ---- [Service] ----------------------------------------------------------------------------
    Setting{"Service", "ProcessOnStartup", &Config::ProcessOnStartup, {},
            "Process existing files on startup (yes/no)",
            "yes"},
    // The backup scan. Below 1 the poller has always used its default; beyond a day it would
    // not catch a missed file on the day it came.
    Setting{"Service", "PollInterval", &Config::PollInterval, Bounds{1, 86400, true},
            "File check interval in seconds (backup polling), 1 to 86400",
            "60"},
    // Its bounds (1..64) are applied when the agent starts: clampedMaxConcurrent.
    Setting{"Service", "MaxConcurrent", &Config::MaxConcurrent, {},
            "Maximum files to process simultaneously",
            "1"},
    Setting{"Service", "FileEncoding", &Config::FileEncoding, {},
            "File encoding (UTF-8 or Windows-1250)",
            "UTF-8"},
    Setting{"Service", "WaitForTerminal", &Config::WaitForTerminal, {},
            "While the terminal is not ready, keep receipts waiting in order instead of filing them as errors (yes/no)",
            "no"},
    // A receipt that waits longer is worth a warning; beyond a week the warning says nothing
    // any more.
    Setting{"Service", "WaitWarningSeconds", &Config::WaitWarningSeconds, Bounds{1, 604800},
            "Warn when a receipt has waited this many seconds, or an outcome stays unknown, 1 to 604800",
            "600"},
    // 0 switches the warning off; up to 16 TiB.
    Setting{"Service", "MinFreeSpaceMB", &Config::MinFreeSpaceMB, Bounds{0, 16777216},
            "Warn when the archive's or processing folder's disk has less free space in MB, 0 to 16777216 (0 = never)",
            "1024"},

    // ---- Tables -------------------------------------------------------------------------------
    Setting{"TaxLabels", "", TextTable{&Config::TaxLabels, &builtinTaxLabels}, {},
            "Maps INP tax group numbers to Cyrillic tax labels\n"
            "Run \"kvxagent.exe status\" to see your POS terminal's tax configuration\n"
            "IMPORTANT: Use Cyrillic characters (Е, К, А) not Latin (E, K, A)\n"
            "Default mapping for BiH/RS:",
            "1=А  ; Nije u PDV 0%\n"
            "2=Е  ; PDV 17%\n"
            "4=К  ; Bez PDV 0% (export)"},
    Setting{"TaxRates", "", RateTable{&Config::TaxRates, &builtinTaxRates}, {},
            "Maps INP tax group numbers to decimal tax rates for the wholesale calculation\n"
            "Used for wholesale (B2B) invoices, where prices exclude tax\n"
            "Retail (B2C) invoices already include tax in their prices: nothing is calculated\n"
            "Default rates matching tax groups:",
            "1=0.00   ; А - Nije u PDV 0%\n"
            "2=0.17   ; Е - PDV 17%\n"
            "4=0.00   ; К - Bez PDV 0% (export)"},

    // ---- [Receipt] ----------------------------------------------------------------------------
    Setting{"Receipt", "SaveImage", &Config::SaveReceiptImage, {},
            "Save the receipt image (PNG, PDF or HTML); it is requested from the API automatically",
            "no"},
    Setting{"Receipt", "SaveText", &Config::SaveReceiptText, {},
            "Save the receipt text (journal field) as a .txt file",
            "yes"},
    Setting{"Receipt", "ImageDir", &Config::ReceiptImageDir, {},
            "Directory for receipt images (empty means the archive directory)",
            ""},
    Setting{"Receipt", "ImageFormat", &Config::ReceiptImageFormat, {},
            "Image format: Png, Pdf, or Html",
            "Png"},

    // ---- The character mapping, last in the template ------------------------------------------
    Setting{"CharacterMapping", "", TextTable{&Config::CharacterMapping, &builtinCharacterMapping}, {},
            "Maps ASCII characters to their correct special characters\n"
            "K-PORT NX often uses ASCII substitutes for Serbian/Croatian special characters\n"
            "Customize these mappings based on how your K-PORT NX system encodes characters",
            "{=Š  ; Left brace → Š (S with caron)\n"
            "}=Ž  ; Right brace → Ž (Z with caron)\n"
            "[=Č  ; Left bracket → Č (C with caron)\n"
            "]=Ć  ; Right bracket → Ć (C with acute)\n"
            "~=Đ  ; Tilde → Đ (D with stroke)"},
};
// clang-format on

/// A table section has no key; every other row names one.
constexpr bool isTable(const Setting& s) { return s.key.empty(); }

namespace settings_detail {

// Each section's rows stand together (the template writes its header once), a key is named
// once in its section, and a table section has its row alone.
constexpr bool wellFormed() {
    for (std::size_t i = 0; i < kSettings.size(); ++i) {
        for (std::size_t j = i + 1; j < kSettings.size(); ++j) {
            const Setting& a = kSettings[i];
            const Setting& b = kSettings[j];
            if (b.section != a.section) continue;
            if (kSettings[j - 1].section != a.section) return false;
            if (b.key == a.key || isTable(a) || isTable(b)) return false;
        }
    }
    return true;
}

// The reader joins the next line to a value that ends in a backslash. A range is for
// numbers only, and seconds always have one.
constexpr bool valuesReadBack() {
    for (const Setting& s : kSettings) {
        if (!s.templateValue.empty() && s.templateValue.back() == '\\') return false;
        const bool seconds = std::holds_alternative<std::chrono::seconds Config::*>(s.field);
        const bool number = seconds || std::holds_alternative<int Config::*>(s.field);
        if ((s.range && !number) || (seconds && !s.range)) return false;
    }
    return true;
}

}  // namespace settings_detail

static_assert(settings_detail::wellFormed(),
              "kSettings: each section's rows together, a key once per section, a table section alone");
static_assert(settings_detail::valuesReadBack(),
              "kSettings: no template value ends in a backslash, only numbers have a range, seconds always");

}  // namespace kvx
