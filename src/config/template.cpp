// The commented config.ini written on first start: working values for an installation
// under C:\TELLMAR and a comment above every key, so that it documents itself.

#include <string>
#include <string_view>

#include "common/textfmt.h"
#include "config/config.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "status/log.h"

namespace kvx {

namespace {

// Line feeds only, and the last line ends the file. No value may end in a backslash:
// the reader would join the following line to it.
constexpr std::string_view kBody = R"([Paths]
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
)";

}  // namespace

std::string defaultConfigText(std::string_view generated) {
    std::string text = "; Tellmar Configuration\n; Generated: ";
    text += generated;
    text += "\n\n";
    text += kBody;
    return text;
}

Expected<void> createDefaultConfig(const std::string& path) {
    return platform::writeFile(path,
                               defaultConfigText(dateTimeText(platform::toLocal(systemNow()))));
}

}  // namespace kvx
