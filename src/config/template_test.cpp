/*
 * Checks the generated config.ini text from several sides: against a full literal, by its
 * structure, and by parsing it back into a Config. Most tests build the text in memory with
 * defaultConfigText and a given stamp, so the expected text does not depend on the clock; the two
 * Create tests go through createDefaultConfig and the file system. lines() cuts the text up for
 * readLayout and for the tests that look at single lines. Changing a key or a value in the
 * settings' table therefore means updating the literal, and often the layout list or the loaded
 * values too.
 */
#include <map>
#include <memory>
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/ascii.h"
#include "config/config.h"
#include "platform/fs.h"
#include "status/log.h"

namespace kvx {
namespace {

using namespace std::chrono_literals;

// Repeated by hand in kWholeTemplate and in the expected header, so a new stamp has to be entered
// in those literals as well.
const std::string kStamp = "2025-03-07 14:05:09";

// Splits at line feeds and drops them. "a\n\nb\n" gives {"a", "", "b"}: empty lines inside the
// text stay visible to readLayout, while the final line feed adds no empty entry.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1)
        out.push_back(text.substr(start, lf - start));
    // Keeps a last line that has no line feed. When the text ends with one, start equals the size
    // and nothing is added.
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

// "YYYY-MM-DD HH:MM:SS".
bool isStamp(const std::string& s) {
    const std::string shape = "0000-00-00 00:00:00";
    // Must come before the loop, which indexes shape by the positions of s.
    if (s.size() != shape.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        bool digit = ascii::isDigit(s[i]);
        // A '0' in the shape accepts any digit, and the other characters must match exactly.
        // Ranges are not checked: "9999-99-99 99:99:99" passes.
        if (shape[i] == '0' ? !digit : s[i] != shape[i]) return false;
    }
    return true;
}

// The semicolon has to come first, so an entry with a trailing remark, such as "2=0.17   ; Е - PDV
// 17%", does not count as a comment.
bool isComment(const std::string& line) { return line.starts_with("; "); }

// Sections whose lines readLayout returns whole instead of cutting them at '='. A table section
// missing from this list would be read as key blocks, and an entry directly followed by another
// would fail the empty-line check.
const std::vector<std::string> kTableSections = {"TaxLabels", "TaxRates", "CharacterMapping"};

// The layout of the template, read line by line: the sections in order, each key's block
// (comment lines, then "Key=value" with no spaces around '=', then one empty line) and
// the table sections (comment lines, then their entry lines). Returns, per section, the
// keys or entry lines in file order; records a failure where the layout is broken.
std::vector<std::pair<std::string, std::vector<std::string>>> readLayout(const std::string& text) {
    // Pairs in a vector rather than a map, so the order of the sections takes part in the
    // comparison and a repeated section shows up as a second element.
    std::vector<std::pair<std::string, std::vector<std::string>>> sections;
    auto ls = lines(text);
    // Skips the title, the Generated line and the empty line below them, at indexes 0 to 2; the
    // first header is at index 3.
    std::size_t i = 3;
    while (i < ls.size()) {
        const std::string& header = ls[i];
        // Three characters is the shortest header with a name, "[x]". The size test also keeps
        // front() and back() off an empty line.
        if (header.size() < 3 || header.front() != '[' || header.back() != ']') {
            // The failure does not end the test by itself, so the function returns what it has
            // read so far. i counts from 0, hence i + 1 for the line number.
            ADD_FAILURE() << "line " << i + 1 << " is not a section header: " << header;
            return sections;
        }
        std::string name = header.substr(1, header.size() - 2);
        sections.push_back({name, {}});
        // Valid until the next push_back into sections, which happens in a later pass that takes a
        // new reference.
        auto& items = sections.back().second;
        ++i;
        bool table = std::find(kTableSections.begin(), kTableSections.end(), name) !=
                     kTableSections.end();
        if (table) {
            std::size_t comments = 0;
            for (; i < ls.size() && isComment(ls[i]); ++i) ++comments;
            EXPECT_GE(comments, 3u) << name;
            // Entries run up to an empty line, not up to the next '[', because the mapping entry
            // "[=Č" begins with a bracket itself and would be mistaken for a header.
            for (; i < ls.size() && !ls[i].empty(); ++i) items.push_back(ls[i]);
            // False for the last section of the template: its last entry ends the text, so there
            // is no empty line to step over and no header to expect.
            if (i < ls.size()) {
                ++i;  // the empty line after the section
                EXPECT_TRUE(i < ls.size() && ls[i].starts_with("[")) << "after " << name;
            }
            continue;
        }
        // Inside a key section a bracket at the start of a line can only be the next header, since
        // key blocks begin with a comment.
        while (i < ls.size() && !ls[i].starts_with("[")) {
            std::size_t comments = 0;
            for (; i < ls.size() && isComment(ls[i]); ++i) ++comments;
            // A key without a comment is reported but still read, so its name still reaches the
            // result.
            EXPECT_GE(comments, 1u) << "block at line " << i + 1;
            // Comments that run to the end of the text leave no key line, and ls[i] would be out
            // of range.
            if (i >= ls.size()) break;
            const std::string& kv = ls[i];
            // The first '=' divides key from value, so a value may contain more of them. For
            // "Timeout=60" eq is 7, and the characters checked are kv[6] = 't' and kv[8] = '6'.
            std::size_t eq = kv.find('=');
            // An '=' at position 0 is refused here because kv[eq - 1] below would wrap to a huge
            // index.
            if (eq == std::string::npos || eq == 0) {
                ADD_FAILURE() << "line " << i + 1 << " is not Key=value: " << kv;
                return sections;
            }
            EXPECT_NE(kv[eq - 1], ' ') << kv;
            // An empty value, as in "PINCode=", ends at the '=' and has no next character to look
            // at.
            EXPECT_TRUE(eq + 1 == kv.size() || kv[eq + 1] != ' ') << kv;
            items.push_back(kv.substr(0, eq));
            ++i;
            // A key line that ended the text would fail here; the template passes because its last
            // section is a table.
            EXPECT_TRUE(i < ls.size() && ls[i].empty()) << "no empty line after " << kv;
            ++i;
            EXPECT_TRUE(i >= ls.size() || !ls[i].empty()) << "two empty lines after " << kv;
        }
    }
    return sections;
}

// The whole template as it stands, byte for byte: what an installation gets on its first
// start, and what the settings' table must go on writing. A new setting changes it here too.
constexpr std::string_view kWholeTemplate = R"ini(; Tellmar Configuration
; Generated: 2025-03-07 14:05:09

[Paths]
; Directory to watch for new INP files
WatchDir=C:\TELLMAR\Inbox

; Directory for successfully processed files
ArchiveDir=C:\TELLMAR\Archive

; Directory for failed files
ErrorDir=C:\TELLMAR\Error

; Temporary processing directory
ProcessingDir=C:\TELLMAR\Processing

[API]
; KVX POS Terminal API endpoint
Endpoint=http://192.168.1.101:3566/api/invoices

; Bearer token for authentication (replace with your actual token)
BearerToken=your_bearer_token_here

; PIN code for unlocking the security element (4 digits, leave empty if not required)
PINCode=

; Request ID header (optional, for tracking)
RequestID=12345

; Request timeout in seconds, 0 to 3600 (0 = no limit)
Timeout=60

; Number of retry attempts for failed requests, 0 to 100 (0 disables retries)
RetryAttempts=3

; Delay between retries in seconds, 0 to 3600
RetryDelay=1

; Seconds after Timeout that the terminal may still sign a request left without an answer;
; until then such a receipt waits and is never taken for unsigned, 1 to 3600
LateSigningMargin=60

[Invoice]
; Invoice type: Normal, Advance, Credit, Debit
InvoiceType=Normal

; Transaction type: Sale or Refund
TransactionType=Sale

; Default payment type, used when the INP file does not specify one
; Valid values: Cash, Card, Check, WireTransfer, Voucher, MobileMoney, Other
; Cash = gotovina, Card = platna kartica, Check = ček
; WireTransfer = prenos na račun, Voucher = vaučer
; MobileMoney = instant plaćanje, Other = drugo bezgotovinsko plaćanje
PaymentType=Cash

; Default cashier name
DefaultCashier=Agent

; Default buyer ID (optional, overridden by the INP file)
DefaultBuyerID=

; Invoice number prefix for refunds
; Example: refund number "40" from the INP file with prefix ABC12XYZ-ABC12XYZ-
; gives the full invoice number ABC12XYZ-ABC12XYZ-40
InvoiceNumberPrefix=

[Test]
; Enable test mode
TestMode=no

; Custom test invoice file (JSON format)
TestInvoiceFile=

; Dry run mode: show curl commands without calling the API (yes/no)
DryRun=no

[Logging]
; Log level: DEBUG, INFO, WARN, ERROR
Level=INFO

; Log file path
FilePath=C:\TELLMAR\Logs\agent.log

; Maximum log file size in MB
MaxSize=10

; Number of log files to keep
MaxBackups=30

; Log to console (yes/no)
Console=yes

[Service]
; Process existing files on startup (yes/no)
ProcessOnStartup=yes

; File check interval in seconds (backup polling), 1 to 86400
PollInterval=60

; Maximum files to process simultaneously
MaxConcurrent=1

; File encoding (UTF-8 or Windows-1250)
FileEncoding=UTF-8

; While the terminal is not ready, keep receipts waiting in order instead of filing them as errors (yes/no)
WaitForTerminal=no

; Warn when a receipt has waited this many seconds, or an outcome stays unknown, 1 to 604800
WaitWarningSeconds=600

; Warn when the archive's or processing folder's disk has less free space in MB, 0 to 16777216 (0 = never)
MinFreeSpaceMB=1024

[TaxLabels]
; Maps INP tax group numbers to Cyrillic tax labels
; Run "kvxagent.exe status" to see your POS terminal's tax configuration
; IMPORTANT: Use Cyrillic characters (Е, К, А) not Latin (E, K, A)
; Default mapping for BiH/RS:
1=А  ; Nije u PDV 0%
2=Е  ; PDV 17%
4=К  ; Bez PDV 0% (export)

[TaxRates]
; Maps INP tax group numbers to decimal tax rates for the wholesale calculation
; Used for wholesale (B2B) invoices, where prices exclude tax
; Retail (B2C) invoices already include tax in their prices: nothing is calculated
; Default rates matching tax groups:
1=0.00   ; А - Nije u PDV 0%
2=0.17   ; Е - PDV 17%
4=0.00   ; К - Bez PDV 0% (export)

[Receipt]
; Save the receipt image (PNG, PDF or HTML); it is requested from the API automatically
SaveImage=no

; Save the receipt text (journal field) as a .txt file
SaveText=yes

; Directory for receipt images (empty means the archive directory)
ImageDir=

; Image format: Png, Pdf, or Html
ImageFormat=Png

[CharacterMapping]
; Maps ASCII characters to their correct special characters
; K-PORT NX often uses ASCII substitutes for Serbian/Croatian special characters
; Customize these mappings based on how your K-PORT NX system encodes characters
{=Š  ; Left brace → Š (S with caron)
}=Ž  ; Right brace → Ž (Z with caron)
[=Č  ; Left bracket → Č (C with caron)
]=Ć  ; Right bracket → Ć (C with acute)
~=Đ  ; Tilde → Đ (D with stroke)
)ini";

// The raw literal begins right after its opening parenthesis and ends with a line feed, so both
// edges of the text are compared too.
TEST(Template, IsTheWholeTextAsItStands) { EXPECT_EQ(defaultConfigText(kStamp), kWholeTemplate); }

TEST(Template, HeaderAndLineEnds) {
    std::string text = defaultConfigText(kStamp);
    EXPECT_TRUE(text.starts_with("; Tellmar Configuration\n; Generated: 2025-03-07 14:05:09\n\n[Paths]\n"));
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_TRUE(text.ends_with("\n~=Đ  ; Tilde → Đ (D with stroke)\n"));
    // The separating empty line is written before a block, not after it, so none may trail the
    // last entry.
    EXPECT_FALSE(text.ends_with("\n\n"));
}

TEST(Template, SectionsKeysAndEntries) {
    using Items = std::vector<std::string>;
    // Key sections list bare names, table sections whole lines including the blanks before the
    // remark. Vectors compare in order, so moving a key fails just as removing it does.
    const std::vector<std::pair<std::string, Items>> want = {
        {"Paths", {"WatchDir", "ArchiveDir", "ErrorDir", "ProcessingDir"}},
        {"API", {"Endpoint", "BearerToken", "PINCode", "RequestID", "Timeout", "RetryAttempts",
                 "RetryDelay", "LateSigningMargin"}},
        {"Invoice", {"InvoiceType", "TransactionType", "PaymentType", "DefaultCashier",
                     "DefaultBuyerID", "InvoiceNumberPrefix"}},
        {"Test", {"TestMode", "TestInvoiceFile", "DryRun"}},
        {"Logging", {"Level", "FilePath", "MaxSize", "MaxBackups", "Console"}},
        {"Service", {"ProcessOnStartup", "PollInterval", "MaxConcurrent", "FileEncoding", "WaitForTerminal",
                     "WaitWarningSeconds", "MinFreeSpaceMB"}},
        {"TaxLabels", {"1=А  ; Nije u PDV 0%", "2=Е  ; PDV 17%", "4=К  ; Bez PDV 0% (export)"}},
        {"TaxRates", {"1=0.00   ; А - Nije u PDV 0%", "2=0.17   ; Е - PDV 17%",
                      "4=0.00   ; К - Bez PDV 0% (export)"}},
        {"Receipt", {"SaveImage", "SaveText", "ImageDir", "ImageFormat"}},
        {"CharacterMapping", {"{=Š  ; Left brace → Š (S with caron)",
                              "}=Ž  ; Right brace → Ž (Z with caron)",
                              "[=Č  ; Left bracket → Č (C with caron)",
                              "]=Ć  ; Right bracket → Ć (C with acute)",
                              "~=Đ  ; Tilde → Đ (D with stroke)"}},
    };
    EXPECT_EQ(readLayout(defaultConfigText(kStamp)), want);
}

TEST(Template, HoldsTheFixedCommentLines) {
    auto ls = lines(defaultConfigText(kStamp));
    // The three Cyrillic letters are given as escapes, which keeps them apart from their Latin
    // look-alikes: a Latin E in the template's line would not match.
    for (const char* comment : {
             "; Directory to watch for new INP files",
             "; Directory for successfully processed files",
             "; Directory for failed files",
             "; Temporary processing directory",
             "; KVX POS Terminal API endpoint",
             "; Cash = gotovina, Card = platna kartica, Check = ček",
             "; WireTransfer = prenos na račun, Voucher = vaučer",
             "; MobileMoney = instant plaćanje, Other = drugo bezgotovinsko plaćanje",
             "; Log level: DEBUG, INFO, WARN, ERROR",
             "; File encoding (UTF-8 or Windows-1250)",
             "; IMPORTANT: Use Cyrillic characters (\u0415, \u041A, \u0410) not Latin (E, K, A)",
             "; Default mapping for BiH/RS:",
             "; Default rates matching tax groups:",
             "; Image format: Png, Pdf, or Html",
             "; Maps ASCII characters to their correct special characters",
             "; K-PORT NX often uses ASCII substitutes for Serbian/Croatian special characters",
             "; Customize these mappings based on how your K-PORT NX system encodes characters",
         }) {
        // Compares whole lines, so a comment that merely contains the text is not enough.
        EXPECT_NE(std::find(ls.begin(), ls.end(), comment), ls.end()) << comment;
    }
    auto run = std::find_if(ls.begin(), ls.end(), [](auto& l) { return l.starts_with("; Run "); });
    // Must stop the test when nothing was found, because run is dereferenced next.
    ASSERT_NE(run, ls.end());
    EXPECT_NE(run->find("\"kvxagent.exe status\""), std::string::npos);
    EXPECT_NE(run->find("to see your POS terminal's tax configuration"), std::string::npos);
}

TEST(Template, LoadsBackWithItsValues) {
    // Shared with the logger, so the test can still read what was logged after parsing.
    auto sink = std::make_shared<MemorySink>();
    Logger log("", {sink});
    auto c = parseConfig(defaultConfigText(kStamp), log);
    ASSERT_TRUE(c.ok()) << c.error().text();
    // The template has to load without a message reaching the sink, even if the values come out
    // right.
    EXPECT_EQ(sink->text(), "");

    EXPECT_EQ(c->WatchDir, "C:\\TELLMAR\\Inbox");
    EXPECT_EQ(c->ArchiveDir, "C:\\TELLMAR\\Archive");
    EXPECT_EQ(c->ErrorDir, "C:\\TELLMAR\\Error");
    EXPECT_EQ(c->ProcessingDir, "C:\\TELLMAR\\Processing");
    EXPECT_EQ(c->Endpoint, "http://192.168.1.101:3566/api/invoices");
    EXPECT_EQ(c->BearerToken, "your_bearer_token_here");
    EXPECT_EQ(c->PINCode, "");
    EXPECT_EQ(c->RequestID, "12345");
    // Timeout is a duration, while RetryDelay and PollInterval are compared with plain numbers of
    // seconds.
    EXPECT_EQ(c->Timeout, 60s);
    EXPECT_EQ(c->RetryAttempts, 3);
    EXPECT_EQ(c->RetryDelay, 1);
    EXPECT_EQ(c->InvoiceType, "Normal");
    EXPECT_EQ(c->TransactionType, "Sale");
    EXPECT_EQ(c->PaymentType, "Cash");
    EXPECT_EQ(c->DefaultCashier, "Agent");
    EXPECT_EQ(c->DefaultBuyerID, "");
    EXPECT_EQ(c->InvoiceNumberPrefix, "");
    EXPECT_FALSE(c->TestMode);
    EXPECT_EQ(c->TestInvoiceFile, "");
    EXPECT_FALSE(c->DryRun);
    // Some field names differ from their keys: Level loads into LogLevel, FilePath into
    // LogFilePath, MaxSize into MaxLogSize and Console into LogToConsole.
    EXPECT_EQ(c->LogLevel, "INFO");
    EXPECT_EQ(c->LogFilePath, "C:\\TELLMAR\\Logs\\agent.log");
    EXPECT_EQ(c->MaxLogSize, 10);
    EXPECT_EQ(c->MaxBackups, 30);
    EXPECT_TRUE(c->LogToConsole);
    EXPECT_TRUE(c->ProcessOnStartup);
    EXPECT_EQ(c->PollInterval, 60);
    EXPECT_EQ(c->MaxConcurrent, 1);
    EXPECT_EQ(c->FileEncoding, "UTF-8");
    // Ties the template's entries to the built-in tables: changing one of the two without the
    // other fails here or on the next line.
    EXPECT_EQ(c->TaxLabels, builtinTaxLabels());
    EXPECT_EQ(c->TaxRates, builtinTaxRates());
    // The values are the bare letters, without the blanks and the remark after them, and "[" and
    // "]" load as keys, not as section headers.
    EXPECT_EQ(c->CharacterMapping, (std::map<std::string, std::string>{
                                       {"{", "Š"}, {"}", "Ž"}, {"[", "Č"}, {"]", "Ć"}, {"~", "Đ"}}));
    EXPECT_FALSE(c->SaveReceiptImage);
    EXPECT_TRUE(c->SaveReceiptText);
    EXPECT_EQ(c->ReceiptImageDir, "");
    EXPECT_EQ(c->ReceiptImageFormat, "Png");
}

TEST(Template, TwoStampsDifferOnlyInTheGeneratedLine) {
    auto a = lines(defaultConfigText("2025-03-07 14:05:09"));
    auto b = lines(defaultConfigText("2025-03-07 14:05:10"));
    // Has to stop the test on a mismatch, since the loop indexes b by the size of a.
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Index 1 is the Generated line. The stamps are one second apart, so it must differ while
        // the rest stays equal.
        if (i == 1)
            EXPECT_NE(a[i], b[i]);
        else
            EXPECT_EQ(a[i], b[i]) << "line " << i + 1;
    }
}

TEST(Template, CreateWritesTheTemplateStampedWithTheLocalTime) {
    std::string dir = platform::joinPath(::testing::TempDir(), "kvx_template_test");
    ASSERT_TRUE(platform::createDirs(dir).ok());
    std::string path = platform::joinPath(dir, "config.ini");
    // Old content longer than the template: if the write left its tail in place, the final
    // comparison would fail.
    ASSERT_TRUE(platform::writeFile(path, std::string(10000, 'x')).ok());

    ASSERT_TRUE(createDefaultConfig(path).ok());
    auto text = platform::readFile(path);
    ASSERT_TRUE(text.ok()) << text.error().text();
    auto ls = lines(*text);
    ASSERT_GE(ls.size(), 2u);
    const std::string prefix = "; Generated: ";
    ASSERT_TRUE(ls[1].starts_with(prefix)) << ls[1];
    // The time of the write is not known beforehand, so the stamp is read back from the file and
    // the expected text is built from it.
    std::string stamp = ls[1].substr(prefix.size());
    ASSERT_TRUE(isStamp(stamp)) << stamp;
    EXPECT_EQ(*text, defaultConfigText(stamp));
}

// The parent directory is not created here, so the write fails and createDefaultConfig has to hand
// that error on to its caller.
TEST(Template, CreateReportsTheWriteError) {
    std::string path = platform::joinPath(
        platform::joinPath(::testing::TempDir(), "kvx_template_test_no_such_dir"), "config.ini");
    EXPECT_FALSE(createDefaultConfig(path).ok());
}

}  // namespace
}  // namespace kvx
