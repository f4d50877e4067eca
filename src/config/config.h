// The configuration record read from config.ini. A record is complete before it is
// published and never changed afterwards; a reload replaces it whole.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "common/expected.h"

namespace kvx {

class Logger;

struct Config {
    // [Paths]
    std::string WatchDir;
    std::string ArchiveDir;
    std::string ErrorDir;
    std::string ProcessingDir;
    // [API]
    std::string Endpoint = "http://127.0.0.1:3566/api/invoices";
    std::string BearerToken;
    std::string PINCode;
    std::string RequestID;
    std::chrono::seconds Timeout{60};
    int RetryAttempts = 3;
    int RetryDelay = 1;
    // [Invoice]
    std::string InvoiceType = "Normal";
    std::string TransactionType = "Sale";
    std::string PaymentType = "Cash";
    std::string DefaultCashier = "Agent";
    std::string DefaultBuyerID;
    std::string InvoiceNumberPrefix;
    // [Test]
    bool TestMode = false;
    std::string TestInvoiceFile;
    bool DryRun = false;
    // [Logging]
    std::string LogLevel = "INFO";
    std::string LogFilePath = "agent.log";
    int MaxLogSize = 10;
    int MaxBackups = 30;
    bool LogToConsole = true;
    // [Service]
    bool ProcessOnStartup = true;
    int PollInterval = 60;
    int MaxConcurrent = 1;
    std::string FileEncoding = "UTF-8";
    // Tables. Keys in byte order; the character mapping is applied in that order.
    std::map<std::string, std::string> TaxLabels;
    std::map<std::string, double> TaxRates;
    std::map<std::string, std::string> CharacterMapping;
    // [Receipt]
    bool SaveReceiptImage = false;
    bool SaveReceiptText = true;
    std::string ReceiptImageDir;
    std::string ReceiptImageFormat = "Png";

    /// Field by field, tables included.
    bool operator==(const Config&) const = default;
};

/// The tables used when their section holds no keys.
std::map<std::string, std::string> builtinTaxLabels();
std::map<std::string, double> builtinTaxRates();
std::map<std::string, std::string> builtinCharacterMapping();

/// Reads config.ini into a new record: defaults, the test-mode safeguard (its two warning
/// lines go to `stderrLog`) and the required-fields check. Errors: kind NotFound when the
/// file does not exist; the reader's texts ("unclosed section: %s", ...); "missing required
/// configuration fields".
Expected<Config> loadConfig(const std::string& path, Logger& stderrLog);

/// Same, from text already read (used by loadConfig and by tests and fuzzing).
Expected<Config> parseConfig(std::string_view text, Logger& stderrLog);

/// The commented template written on first start, stamped with the given local time
/// ("YYYY-MM-DD HH:MM:SS").
std::string defaultConfigText(std::string_view generated);

/// Writes the template to `path` (mode 0644), replacing a file of that name.
Expected<void> createDefaultConfig(const std::string& path);

}  // namespace kvx
