// The configuration record read from config.ini. A record is complete before it is
// published and never changed afterwards; a reload replaces it whole.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "common/expected.h"

namespace kvx {

class Logger;

/// Each field set from config.ini has its row in kSettings (config/settings.h), which names
/// its section and key; the initialisers here are the defaults.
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
    /// How long after Timeout a terminal may still sign a request whose answer the agent no
    /// longer waits for: until then such a receipt is never taken for unsigned.
    std::chrono::seconds LateSigningMargin{60};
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
    /// While the terminal is not ready, receipts wait in their order instead of going to the
    /// error directory.
    bool WaitForTerminal = false;
    /// A receipt waiting longer than this (or an outcome that stays unknown) raises a warning.
    int WaitWarningSeconds = 600;
    /// Free space on the archive's or the processing directory's volume below this raises a
    /// warning (0: never).
    int MinFreeSpaceMB = 1024;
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

/// What a load does with a number outside the range its key allows (the ranges of kSettings
/// in config/settings.h: Timeout 0..3600, RetryAttempts 0..100, RetryDelay 0..3600,
/// LateSigningMargin 1..3600, PollInterval 1..86400, WaitWarningSeconds 1..604800,
/// MinFreeSpaceMB 0..16777216; a number too long to read lies beyond the bound on its side).
enum class OutOfRange {
    /// Takes the nearest bound, or the default for a negative Timeout and a PollInterval
    /// below 1, with a warning line to `stderrLog` ("WARNING: RetryDelay 2000000000 is above
    /// 3600, using 3600"): at start a slip must not keep the agent from running.
    Clamp,
    /// Fails the load ("RetryDelay 2000000000 is outside its range 0..3600"): on a reload
    /// the settings in force stay.
    Refuse,
};

/// The terminal slots MaxConcurrent asks for, within 1..64 (no terminal answers more at once;
/// more slots only add threads). A value outside gets the bound and the warning that the
/// caller logs ("WARNING: MaxConcurrent 0 is not positive, using 1"); a reload accepts any
/// value, as the slots are counted when the agent starts.
int clampedMaxConcurrent(int value, std::string* warning);

/// Reads config.ini into a new record: defaults, the ranges above, the test-mode safeguard
/// (its two warning lines go to `stderrLog`), the required-fields check and the refused
/// layouts. Errors: kind NotFound when the file does not exist; the reader's texts
/// ("unclosed section: %s", ...); "missing required configuration fields"; a value out of
/// range under OutOfRange::Refuse; a processing directory that is the inbox ("ProcessingDir
/// must not be the inbox (WatchDir): both name <path>") and an inbox in a dated folder of the
/// archive or the error directory ("WatchDir <path> lies inside the dated folder <path> of
/// ArchiveDir: filed receipts would come back as new ones"), where the agent would take its
/// own files for new receipts. Relative paths are taken from the working directory.
Expected<Config> loadConfig(const std::string& path, Logger& stderrLog, OutOfRange outOfRange = OutOfRange::Clamp);

/// The refused layouts of loadConfig alone, for a record put together otherwise (a reload
/// that keeps a setting of the running one).
Expected<void> checkLayout(const Config& config);

/// Same, from text already read (used by loadConfig and by tests and fuzzing).
Expected<Config> parseConfig(std::string_view text, Logger& stderrLog, OutOfRange outOfRange = OutOfRange::Clamp);

/// The commented template written on first start, stamped with the given local time
/// ("YYYY-MM-DD HH:MM:SS").
std::string defaultConfigText(std::string_view generated);

/// Writes the template to `path` (mode 0644), replacing a file of that name.
Expected<void> createDefaultConfig(const std::string& path);

}  // namespace kvx
