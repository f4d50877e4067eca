/*
 * Feeds small INI texts to parseConfig and files in a scratch directory to loadConfig, then
 * compares the record, the error text and the warning lines. Most texts are built on kRequired,
 * which holds just enough to load, so a test adds the lines it is about. The fixture's logger
 * writes to memory under a fixed clock, which lets whole warning lines be compared. Loops over
 * many cases empty that memory before each case when they check its text. The table of ranged
 * numbers is run twice, once for clamping and once for refusal.
 */
#include "config/config.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "status/log.h"

namespace kvx {
namespace {

using namespace std::chrono_literals;

// The two settings without defaults; everything else in a test file is on top of these.
const std::string kRequired = "[Paths]\nWatchDir=C:\\In\n[API]\nBearerToken=tok\n";

// 7 March 2025, 14:00. The logger's clock returns this instant, so expected lines can be built
// with logStamp(kNow).
const platform::TimePoint kNow = std::chrono::sys_days{std::chrono::year{2025} / 3 / 7} + 14h;

// Each test gets a new fixture, so no warnings carry over from one test to the next.
class ConfigTest : public ::testing::Test {
protected:
    // Uses the default rule, Clamp; tests of Refuse call parseConfig themselves.
    Expected<Config> parse(std::string_view text) { return parseConfig(text, log_); }

    // A failed load is recorded with EXPECT, because ASSERT cannot be used in a function that
    // returns a value. The test then goes on with a default record instead of reading a value that
    // is not there.
    Config mustParse(std::string_view text) {
        auto c = parse(text);
        EXPECT_TRUE(c.ok()) << c.error().text();
        return c.ok() ? *c : Config{};
    }

    // Must stay declared before log_, whose initialiser uses it: members are initialised in the
    // order of their declaration.
    std::shared_ptr<MemorySink> stderr_ = std::make_shared<MemorySink>();
    Logger log_{"", {stderr_}, [] { return kNow; }};
};

TEST_F(ConfigTest, MinimalFileTakesEveryDefaultAndTheBuiltInTables) {
    // Starts from the same initialisers as the load, so the comparison below covers each field,
    // including ones added later.
    Config want;
    want.WatchDir = "C:\\In";
    want.BearerToken = "tok";
    want.TaxLabels = builtinTaxLabels();
    want.TaxRates = builtinTaxRates();
    want.CharacterMapping = builtinCharacterMapping();

    Config got = mustParse(kRequired);
    EXPECT_EQ(got, want);
    // The comparison above would follow a changed initialiser on both sides; these literals pin a
    // few defaults by value.
    EXPECT_EQ(got.Endpoint, "http://127.0.0.1:3566/api/invoices");
    EXPECT_EQ(got.Timeout, 60s);
    EXPECT_EQ(got.LogFilePath, "agent.log");
    EXPECT_EQ(stderr_->text(), "");
}

TEST_F(ConfigTest, BuiltInTables) {
    // Written as escapes because the Cyrillic letters look like Latin A, E and K; a Latin letter
    // in the table would fail here.
    EXPECT_EQ(builtinTaxLabels(), (std::map<std::string, std::string>{
                                      {"1", "\u0410"}, {"2", "\u0415"}, {"4", "\u041A"}}));
    EXPECT_EQ(builtinTaxRates(), (std::map<std::string, double>{{"1", 0}, {"2", 0.17}, {"4", 0}}));
    EXPECT_EQ(builtinCharacterMapping(),
              (std::map<std::string, std::string>{{"{", "Š"},
                                                  {"}", "Ž"},
                                                  {"[", "Č"},
                                                  {"]", "Ć"},
                                                  {"\\", "Đ"},
                                                  {"~", "Č"}}));
}

// Apart from TestMode, the values differ from the defaults, so a key that is not read, or is read
// into another field, shows up.
TEST_F(ConfigTest, ReadsEveryKey) {
    Config c = mustParse(R"([Paths]
WatchDir=/w
ArchiveDir=/a
ErrorDir=/e
ProcessingDir=/p
[API]
Endpoint=http://h:1/api/invoices
BearerToken=tok
PINCode=1234
RequestID=r1
Timeout=15
RetryAttempts=5
RetryDelay=2
[Invoice]
InvoiceType=Advance
TransactionType=Refund
PaymentType=Card
DefaultCashier=Ana
DefaultBuyerID=VP:1
InvoiceNumberPrefix=P-
[Test]
TestMode=no
TestInvoiceFile=t.json
DryRun=yes
[Logging]
Level=DEBUG
FilePath=/l/agent.log
MaxSize=5
MaxBackups=7
Console=no
[Service]
ProcessOnStartup=no
PollInterval=9
MaxConcurrent=4
FileEncoding=windows-1250
[TaxLabels]
7=Ђ
[TaxRates]
7=0.2
[CharacterMapping]
^=Ž
[Receipt]
SaveImage=yes
SaveText=no
ImageDir=/img
ImageFormat=Pdf
)");
    EXPECT_EQ(c.WatchDir, "/w");
    EXPECT_EQ(c.ArchiveDir, "/a");
    EXPECT_EQ(c.ErrorDir, "/e");
    EXPECT_EQ(c.ProcessingDir, "/p");
    EXPECT_EQ(c.Endpoint, "http://h:1/api/invoices");
    EXPECT_EQ(c.BearerToken, "tok");
    EXPECT_EQ(c.PINCode, "1234");
    EXPECT_EQ(c.RequestID, "r1");
    EXPECT_EQ(c.Timeout, 15s);
    EXPECT_EQ(c.RetryAttempts, 5);
    EXPECT_EQ(c.RetryDelay, 2);
    EXPECT_EQ(c.InvoiceType, "Advance");
    EXPECT_EQ(c.TransactionType, "Refund");
    EXPECT_EQ(c.PaymentType, "Card");
    EXPECT_EQ(c.DefaultCashier, "Ana");
    EXPECT_EQ(c.DefaultBuyerID, "VP:1");
    EXPECT_EQ(c.InvoiceNumberPrefix, "P-");
    // TestMode stays "no" because "yes" would turn the InvoiceType of this text into Training.
    EXPECT_FALSE(c.TestMode);
    EXPECT_EQ(c.TestInvoiceFile, "t.json");
    EXPECT_TRUE(c.DryRun);
    // The [Logging] keys are shorter than the fields they set: Level sets LogLevel, MaxSize sets
    // MaxLogSize.
    EXPECT_EQ(c.LogLevel, "DEBUG");
    EXPECT_EQ(c.LogFilePath, "/l/agent.log");
    EXPECT_EQ(c.MaxLogSize, 5);
    EXPECT_EQ(c.MaxBackups, 7);
    EXPECT_FALSE(c.LogToConsole);
    EXPECT_FALSE(c.ProcessOnStartup);
    EXPECT_EQ(c.PollInterval, 9);
    EXPECT_EQ(c.MaxConcurrent, 4);
    EXPECT_EQ(c.FileEncoding, "windows-1250");
    // The one entry given replaces the built-in table; keys 1, 2 and 4 are gone.
    EXPECT_EQ(c.TaxLabels, (std::map<std::string, std::string>{{"7", "Ђ"}}));
    EXPECT_EQ(c.TaxRates, (std::map<std::string, double>{{"7", 0.2}}));
    EXPECT_EQ(c.CharacterMapping, (std::map<std::string, std::string>{{"^", "Ž"}}));
    EXPECT_TRUE(c.SaveReceiptImage);
    EXPECT_FALSE(c.SaveReceiptText);
    EXPECT_EQ(c.ReceiptImageDir, "/img");
    EXPECT_EQ(c.ReceiptImageFormat, "Pdf");
}

TEST_F(ConfigTest, EmptyTextValuesTakeTheirDefaults) {
    // kRequired already has an [API] section. The second one adds to it, and the token from the
    // first is still there, or the load would fail. A quoted empty value, as for PaymentType,
    // counts as empty too.
    Config c = mustParse(kRequired +
                         "[API]\nEndpoint=\n[Invoice]\nInvoiceType=\nPaymentType=\"\"\n"
                         "[Logging]\nLevel=\nFilePath=\n[Service]\nFileEncoding=\n"
                         "[Receipt]\nImageFormat=\n");
    EXPECT_EQ(c.Endpoint, "http://127.0.0.1:3566/api/invoices");
    EXPECT_EQ(c.InvoiceType, "Normal");
    EXPECT_EQ(c.PaymentType, "Cash");
    EXPECT_EQ(c.LogLevel, "INFO");
    EXPECT_EQ(c.LogFilePath, "agent.log");
    EXPECT_EQ(c.FileEncoding, "UTF-8");
    EXPECT_EQ(c.ReceiptImageFormat, "Png");
}

TEST_F(ConfigTest, OtherSectionsAndKeysAreIgnoredAndNamesAreCaseSensitive) {
    Config c = mustParse(kRequired +
                         "[api]\nRetryAttempts=9\n[API]\nretryattempts=8\nUnknown=1\n[Extra]\nx=y\n");
    // The default: neither the 9 under [api] nor the 8 under retryattempts was taken.
    EXPECT_EQ(c.RetryAttempts, 3);
}

// A value as written after "MaxBackups=", and the number the record must then hold.
struct IntCase {
    std::string value;
    int want;
};

// Adds the parameter to the common fixture, so each case runs as a test of its own.
class ConfigIntTest : public ConfigTest, public ::testing::WithParamInterface<IntCase> {};

// How numbers are read, on a key without a range.
TEST_P(ConfigIntTest, MaxBackups) {
    // MaxBackups goes through SectionView::integer, whose failures are silent, hence the empty log
    // expected below for bad values as well.
    Config c = mustParse(kRequired + "[Logging]\nMaxBackups=" + GetParam().value + "\n");
    EXPECT_EQ(c.MaxBackups, GetParam().want) << "value: " << GetParam().value;
    EXPECT_EQ(stderr_->text(), "");
}

// The default is 30, and no readable case uses that number, so 30 in a result means the value was
// rejected. The 32-bit limits are tested on both sides: 2147483647 is taken, 2147483648 is not.
// "007" is read as decimal, and a comment after the number is cut off before it is parsed.
INSTANTIATE_TEST_SUITE_P(
    Values, ConfigIntTest,
    ::testing::Values(IntCase{"5", 5}, IntCase{"+5", 5}, IntCase{"-2", -2}, IntCase{"0", 0},
                      IntCase{"007", 7}, IntCase{"5  ; five", 5},
                      IntCase{"2147483647", std::numeric_limits<int>::max()},
                      IntCase{"-2147483648", std::numeric_limits<int>::min()},
                      // Not a number, or out of range: the default, silently.
                      IntCase{"", 30}, IntCase{"2147483648", 30}, IntCase{"-2147483649", 30},
                      IntCase{"99999999999999999999", 30}, IntCase{"99999999999999999999x", 30},
                      IntCase{"abc", 30}, IntCase{"5x", 30}, IntCase{"1.5", 30}, IntCase{"1e3", 30},
                      IntCase{"0x10", 30}, IntCase{"+-5", 30}, IntCase{"-+5", 30}, IntCase{"-", 30},
                      IntCase{"+", 30}, IntCase{"5 5", 30}));

TEST_F(ConfigTest, TimeoutIsWholeSeconds) {
    struct Case {
        std::string line;
        std::chrono::seconds want;
    };
    // The first case leaves the key out. "1.5" gives 60 and not 1: a number that is not whole is
    // rejected as a whole, not cut at the point.
    for (const auto& tc : std::vector<Case>{{"", 60s},
                                            {"Timeout=30", 30s},
                                            {"Timeout=0", 0s},
                                            {"Timeout=abc", 60s},
                                            {"Timeout=", 60s},
                                            {"Timeout=1.5", 60s}}) {
        Config c = mustParse(kRequired + "[API]\n" + tc.line + "\n");
        EXPECT_EQ(c.Timeout, tc.want) << tc.line;
    }
}

// The settings with a range, by key: their section, their range as errors name it, and
// their value in a record.
struct RangedKey {
    // `range` is compared with the end of the refusal text, so it has to be written the way the
    // error prints it.
    std::string section, range;
    // Widens int and seconds fields to one type, so a single loop can check them all.
    std::function<std::int64_t(const Config&)> value;
};
// The ranges are written out here rather than taken from kSettings, so a changed bound there fails
// a test. A key used in kRangeCases needs an entry, as the lookups use at(), which throws for an
// unknown key.
const std::map<std::string, RangedKey> kRangedKeys = {
    {"Timeout", {"API", "0..3600", [](const Config& c) { return std::int64_t{c.Timeout.count()}; }}},
    {"RetryAttempts", {"API", "0..100", [](const Config& c) { return std::int64_t{c.RetryAttempts}; }}},
    {"RetryDelay", {"API", "0..3600", [](const Config& c) { return std::int64_t{c.RetryDelay}; }}},
    {"LateSigningMargin",
     {"API", "1..3600", [](const Config& c) { return std::int64_t{c.LateSigningMargin.count()}; }}},
    {"PollInterval", {"Service", "1..86400", [](const Config& c) { return std::int64_t{c.PollInterval}; }}},
    {"WaitWarningSeconds",
     {"Service", "1..604800", [](const Config& c) { return std::int64_t{c.WaitWarningSeconds}; }}},
    {"MinFreeSpaceMB", {"Service", "0..16777216", [](const Config& c) { return std::int64_t{c.MinFreeSpaceMB}; }}},
};

// One row serves both rules: under Clamp it gives the value and the warning, under Refuse the
// presence of a warning means that the load must fail.
struct RangeCase {
    std::string key, value;
    // The value after clamping. For a row with a warning it is not used under Refuse, where there
    // is no record to look at.
    std::int64_t want;
    std::string warning;  // empty: within the range
};
// Rows sit on the bounds and beyond them: 3600 passes, 3601 becomes 3600. Below the range the
// settings differ: RetryDelay=-5 goes to its bound 0, while Timeout=-1 and PollInterval=0 go back
// to their default 60. The twenty-digit Timeout does not fit 64 bits and must still count as below
// the range, not as unreadable. Warnings quote the value as written, so "+4000" keeps its sign.
const RangeCase kRangeCases[] = {
    {"Timeout", "0", 0, ""},  // no limit
    {"Timeout", "1", 1, ""},
    {"Timeout", "3600", 3600, ""},
    {"Timeout", "3601", 3600, "WARNING: Timeout 3601 is above 3600, using 3600\n"},
    {"Timeout", "99999999999", 3600, "WARNING: Timeout 99999999999 is above 3600, using 3600\n"},
    {"Timeout", "-1", 60, "WARNING: Timeout -1 is below 0, using the default 60\n"},
    {"Timeout", "-99999999999999999999", 60,
     "WARNING: Timeout -99999999999999999999 is below 0, using the default 60\n"},
    {"RetryAttempts", "0", 0, ""},
    {"RetryAttempts", "100", 100, ""},
    {"RetryAttempts", "1000000", 100, "WARNING: RetryAttempts 1000000 is above 100, using 100\n"},
    {"RetryAttempts", "-1", 0, "WARNING: RetryAttempts -1 is below 0, using 0\n"},
    {"RetryDelay", "0", 0, ""},
    {"RetryDelay", "3600", 3600, ""},
    {"RetryDelay", "2000000000", 3600, "WARNING: RetryDelay 2000000000 is above 3600, using 3600\n"},
    {"RetryDelay", "+4000", 3600, "WARNING: RetryDelay +4000 is above 3600, using 3600\n"},
    {"RetryDelay", "-5", 0, "WARNING: RetryDelay -5 is below 0, using 0\n"},
    {"LateSigningMargin", "1", 1, ""},
    {"LateSigningMargin", "3600", 3600, ""},
    {"LateSigningMargin", "0", 1, "WARNING: LateSigningMargin 0 is below 1, using 1\n"},
    {"LateSigningMargin", "7200", 3600, "WARNING: LateSigningMargin 7200 is above 3600, using 3600\n"},
    {"WaitWarningSeconds", "1", 1, ""},
    {"WaitWarningSeconds", "0", 1, "WARNING: WaitWarningSeconds 0 is below 1, using 1\n"},
    {"MinFreeSpaceMB", "0", 0, ""},
    {"MinFreeSpaceMB", "99999999", 16777216, "WARNING: MinFreeSpaceMB 99999999 is above 16777216, using 16777216\n"},
    {"PollInterval", "1", 1, ""},
    {"PollInterval", "86400", 86400, ""},
    {"PollInterval", "86401", 86400, "WARNING: PollInterval 86401 is above 86400, using 86400\n"},
    {"PollInterval", "0", 60, "WARNING: PollInterval 0 is below 1, using the default 60\n"},
    {"PollInterval", "-3", 60, "WARNING: PollInterval -3 is below 1, using the default 60\n"},
};

// For an [API] key this opens the section a second time, after the one in kRequired, and relies on
// the two being merged.
std::string withRangedValue(const RangeCase& tc) {
    return kRequired + "[" + kRangedKeys.at(tc.key).section + "]\n" + tc.key + "=" + tc.value + "\n";
}

TEST_F(ConfigTest, NumbersOutsideTheirRangeAreClampedWithAWarning) {
    for (const auto& tc : kRangeCases) {
        // The sink is shared by the whole loop; without this a case would also see the warnings of
        // those before it.
        stderr_->clear();
        Config c = mustParse(withRangedValue(tc));
        EXPECT_EQ(kRangedKeys.at(tc.key).value(c), tc.want) << tc.key << "=" << tc.value;
        // A logged line is the stamp, a space and the message; the line break is already part of
        // tc.warning.
        EXPECT_EQ(stderr_->text(), tc.warning.empty() ? "" : logStamp(kNow) + " " + tc.warning)
            << tc.key << "=" << tc.value;
    }
}

TEST_F(ConfigTest, NumbersOutsideTheirRangeAreRefusedWhenAsked) {
    for (const auto& tc : kRangeCases) {
        // Calls parseConfig itself, since parse() would clamp.
        auto c = parseConfig(withRangedValue(tc), log_, OutOfRange::Refuse);
        // A value within the range must load the same way under both rules.
        if (tc.warning.empty()) {
            ASSERT_TRUE(c.ok()) << c.error().text();
            EXPECT_EQ(kRangedKeys.at(tc.key).value(*c), tc.want) << tc.key << "=" << tc.value;
        } else {
            ASSERT_FALSE(c.ok()) << tc.key << "=" << tc.value;
            // For RetryDelay=+4000 this is "RetryDelay +4000 is outside its range 0..3600".
            EXPECT_EQ(c.error().text(),
                      tc.key + " " + tc.value + " is outside its range " + kRangedKeys.at(tc.key).range);
        }
    }
    // Checked once after the loop, which clears nothing: no case may have logged a warning, as a
    // refusal is told by the error alone.
    EXPECT_EQ(stderr_->text(), "");
}

// `yes` is the meaning of the word and also chooses the key it is tried on.
struct YesNoCase {
    std::string value;
    bool yes;
};

class ConfigYesNoWordTest : public ConfigTest, public ::testing::WithParamInterface<YesNoCase> {};

// DryRun defaults to no and Console to yes, so a word is recognised exactly when it flips
// the setting away from its default.
TEST_P(ConfigYesNoWordTest, Recognised) {
    const auto& p = GetParam();
    // "off" is tried on Console, which would stay true if the word were not known; "on" is tried
    // on DryRun, which would stay false.
    std::string key = p.yes ? "DryRun" : "Console";
    std::string section = p.yes ? "Test" : "Logging";
    Config c = mustParse(kRequired + "[" + section + "]\n" + key + "=" + p.value + "\n");
    EXPECT_EQ(p.yes ? c.DryRun : c.LogToConsole, p.yes) << p.value;
}

// The same 26 words as the two lists in parseYesNo; a word added there needs a case here.
INSTANTIATE_TEST_SUITE_P(
    Words, ConfigYesNoWordTest,
    ::testing::Values(YesNoCase{"1", true}, YesNoCase{"t", true}, YesNoCase{"T", true},
                      YesNoCase{"true", true}, YesNoCase{"TRUE", true}, YesNoCase{"True", true},
                      YesNoCase{"y", true}, YesNoCase{"yes", true}, YesNoCase{"YES", true},
                      YesNoCase{"Yes", true}, YesNoCase{"on", true}, YesNoCase{"ON", true},
                      YesNoCase{"On", true}, YesNoCase{"0", false}, YesNoCase{"f", false},
                      YesNoCase{"F", false}, YesNoCase{"false", false},
                      YesNoCase{"FALSE", false}, YesNoCase{"False", false},
                      YesNoCase{"n", false}, YesNoCase{"no", false}, YesNoCase{"NO", false},
                      YesNoCase{"No", false}, YesNoCase{"off", false}, YesNoCase{"OFF", false},
                      YesNoCase{"Off", false}));

TEST_F(ConfigTest, UnrecognisedYesNoWordsKeepTheDefault) {
    // "Y" and "N" are rejected although "y" and "n" are accepted, and numbers other than 0 and 1
    // are no yes or no.
    for (std::string word : {"Y", "N", "", "yEs", "nO", "tRUE", "2", "-1", "enabled", "yes!"}) {
        Config c = mustParse(kRequired + "[Test]\nTestMode=" + word + "\nDryRun=" + word +
                             "\n[Logging]\nConsole=" + word + "\n");
        // TestMode and DryRun default to no and Console to yes, so the three together show that an
        // unknown word is ignored, not taken for one of the two answers.
        EXPECT_FALSE(c.TestMode) << word;
        EXPECT_FALSE(c.DryRun) << word;
        EXPECT_TRUE(c.LogToConsole) << word;
    }
    EXPECT_EQ(stderr_->text(), "");
}

TEST_F(ConfigTest, BearerTokenWithCommentMarks) {
    struct Case {
        std::string value, want;
    };
    // A "#" or ";" starts a comment even without a space before it, which shortens an unquoted
    // token. Backquotes keep both characters, and the quotes themselves are not part of the value.
    for (const auto& tc : std::vector<Case>{{"abc#def", "abc"},
                                            {"abc;def", "abc"},
                                            {"abc ;def", "abc"},
                                            {"`abc#def;ghi`", "abc#def;ghi"},
                                            {"\"abc\"", "abc"}}) {
        // Written without kRequired, which already sets a BearerToken.
        Config c = mustParse("[Paths]\nWatchDir=/w\n[API]\nBearerToken=" + tc.value + "\n");
        EXPECT_EQ(c.BearerToken, tc.want) << tc.value;
    }
}

// When `readable` is false, `want` has no meaning and the cases give 0.
struct RateCase {
    std::string value;
    bool readable;
    double want;
};

class ConfigRateTest : public ConfigTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(ConfigRateTest, DecimalNumbersOnly) {
    const auto& p = GetParam();
    Config c = mustParse(kRequired + "[TaxRates]\n9=" + p.value + "\n");
    if (p.readable) {
        // ASSERT, because at("9") below would throw if the entry were missing. A size of 1 also
        // shows that the built-in rates were not mixed in.
        ASSERT_EQ(c.TaxRates.size(), 1u) << p.value;
        EXPECT_DOUBLE_EQ(c.TaxRates.at("9"), p.want) << p.value;
    } else {
        // Left out, and the built-in entries are not added back.
        EXPECT_TRUE(c.TaxRates.empty()) << p.value;
    }
}

// Signs, exponents and a bare point on either side of the digits are accepted, and so are 17 and
// -1, as no range applies to rates. A decimal comma, a percent sign, hexadecimal, "inf" and "nan"
// are rejected, as is 1e400, which is too large for a double. The trailing comment in "0.17  ;
// PDV" is cut off before the number is read.
INSTANTIATE_TEST_SUITE_P(
    Values, ConfigRateTest,
    ::testing::Values(RateCase{"0.17", true, 0.17}, RateCase{"17", true, 17},
                      RateCase{"-1", true, -1}, RateCase{"+0.5", true, 0.5},
                      RateCase{"1e2", true, 100}, RateCase{"1E-2", true, 0.01},
                      RateCase{".5", true, 0.5}, RateCase{"5.", true, 5},
                      RateCase{"0.00", true, 0}, RateCase{"0.17  ; PDV", true, 0.17},
                      RateCase{"17%", false, 0}, RateCase{"", false, 0}, RateCase{"0,17", false, 0},
                      RateCase{"abc", false, 0}, RateCase{".", false, 0}, RateCase{"e5", false, 0},
                      RateCase{"1e", false, 0}, RateCase{"1e+", false, 0},
                      RateCase{"inf", false, 0}, RateCase{"nan", false, 0},
                      RateCase{"0x1p-2", false, 0}, RateCase{"1e400", false, 0},
                      RateCase{"--1", false, 0}, RateCase{"0.1.2", false, 0},
                      RateCase{"1 7", false, 0}));

TEST_F(ConfigTest, TaxRatesWithPercentSignKeepOnlyReadableEntries) {
    Config c = mustParse(kRequired + "[TaxRates]\n2=17%\n4=0\n");
    // Key 2 is missing altogether; it does not fall back to the built-in 0.17, because the section
    // has keys of its own.
    EXPECT_EQ(c.TaxRates, (std::map<std::string, double>{{"4", 0.0}}));
}

TEST_F(ConfigTest, TableSections) {
    struct Case {
        // Names the case in failure messages, as the text runs over several lines.
        const char* name;
        std::string text;
        // The whole expected tables, so entries left over from the built-in ones would show.
        std::map<std::string, std::string> labels, mapping;
    };
    // Three rules are at work. A section without keys, or one left out as in the last case, gives
    // the built-in table; a single key replaces all of it; and an empty value is kept as an entry,
    // unlike an empty text setting, which takes its default. The last case also needs "[=Č" read
    // as a key although it begins like a section header.
    const std::vector<Case> cases = {
        {"only comments give the built-in tables",
         "[TaxLabels]\n; none\n[CharacterMapping]\n; Maps ASCII characters\n# none\n",
         builtinTaxLabels(), builtinCharacterMapping()},
        {"one key replaces the built-in table", "[TaxLabels]\n1=А  ; Nije u PDV 0%\n[CharacterMapping]\n{=Š\n",
         {{"1", "А"}}, {{"{", "Š"}}},
        {"empty value gives an empty entry", "[TaxLabels]\n3=\n[CharacterMapping]\n~=\n",
         {{"3", ""}}, {{"~", ""}}},
        {"bracket keys", "[CharacterMapping]\n[=Č\n]=Ć\n\\=Đ\n", builtinTaxLabels(),
         {{"[", "Č"}, {"]", "Ć"}, {"\\", "Đ"}}},
    };
    for (const auto& tc : cases) {
        Config c = mustParse(kRequired + tc.text);
        EXPECT_EQ(c.TaxLabels, tc.labels) << tc.name;
        EXPECT_EQ(c.CharacterMapping, tc.mapping) << tc.name;
    }
}

TEST_F(ConfigTest, TestModeSafeguard) {
    struct Case {
        std::string lines;
        bool testMode;
        std::string invoiceType;
        std::string shown;  // the invoice type named in the warning; empty: no warning
    };
    // The second case has no InvoiceType and is warned about the default "Normal". "training" in
    // lower case is not the exact name, so it is replaced with a warning. "Y" is no known yes, so
    // test mode stays off there and the type is kept.
    for (const auto& tc : std::vector<Case>{
             {"[Test]\nTestMode=yes\n[Invoice]\nInvoiceType=Normal\n", true, "Training", "Normal"},
             {"[Test]\nTestMode=yes\n", true, "Training", "Normal"},
             {"[Test]\nTestMode=1\n[Invoice]\nInvoiceType=training\n", true, "Training",
              "training"},
             {"[Test]\nTestMode=yes\n[Invoice]\nInvoiceType=Training\n", true, "Training", ""},
             {"[Test]\nTestMode=Y\n[Invoice]\nInvoiceType=Normal\n", false, "Normal", ""},
             {"[Test]\nTestMode=no\n[Invoice]\nInvoiceType=Advance\n", false, "Advance", ""},
         }) {
        // Each case compares the whole text of the sink, so it has to start empty.
        stderr_->clear();
        Config c = mustParse(kRequired + tc.lines);
        EXPECT_EQ(c.TestMode, tc.testMode) << tc.lines;
        EXPECT_EQ(c.InvoiceType, tc.invoiceType) << tc.lines;
        std::string want;
        if (!tc.shown.empty()) {
            std::string stamp = logStamp(kNow);
            // Both lines carry a stamp. The second shows four spaces after it: one follows the
            // stamp, three belong to the message.
            want = stamp + " ⚠️  WARNING: TestMode is enabled but InvoiceType is '" + tc.shown +
                   "'\n" + stamp +
                   "    Automatically overriding to 'Training' to prevent real fiscal invoices\n";
        }
        EXPECT_EQ(stderr_->text(), want) << tc.lines;
    }
}

TEST_F(ConfigTest, Failures) {
    struct Case {
        std::string text, error;
    };
    // The first five texts parse but leave out a required setting: "[paths]" is another section
    // than "[Paths]", and a WatchDir above the first header belongs to no [Paths] section. The
    // other four fail in the INI reader, whose error parseConfig returns unchanged before it looks
    // at a setting.
    for (const auto& tc : std::vector<Case>{
             {"", "missing required configuration fields"},
             {"[Paths]\nArchiveDir=/a\n[API]\nBearerToken=tok\n",
              "missing required configuration fields"},
             {"[Paths]\nWatchDir=/w\n[API]\nBearerToken=\n", "missing required configuration fields"},
             {"[paths]\nWatchDir=/w\n[API]\nBearerToken=tok\n",
              "missing required configuration fields"},
             {"WatchDir=/w\n[API]\nBearerToken=tok\n", "missing required configuration fields"},
             {"[Paths\nWatchDir=/w\n", "unclosed section: [Paths"},
             {kRequired + "[]\n", "error creating new section: empty section name"},
             {kRequired + "[API]\nTimeout 30\n", "key-value delimiter not found: Timeout 30"},
             {kRequired + "[API]\n\"Timeout=30\n", "missing closing key quote: \"Timeout=30"},
         }) {
        auto c = parse(tc.text);
        ASSERT_FALSE(c.ok()) << tc.text;
        EXPECT_EQ(c.error().text(), tc.error) << tc.text;
        // NotFound is for a file that does not exist; bad content must not be mistaken for that.
        EXPECT_EQ(c.error().kind(), ErrorKind::Other);
    }
}

TEST_F(ConfigTest, SafeguardWarnsEvenWhenValidationFails) {
    // WatchDir and BearerToken are missing, so the load fails, but the safeguard has run by then.
    auto c = parse("[Test]\nTestMode=yes\n");
    ASSERT_FALSE(c.ok());
    EXPECT_NE(stderr_->text().find("Automatically overriding"), std::string::npos);
}

// A scratch directory of its own per test, under the test framework's temporary directory.
std::string scratchDir(const std::string& name) {
    // The name keeps the tests' directories apart. They are not removed at the end, so a test must
    // not count on finding its directory empty.
    std::string dir = platform::joinPath(::testing::TempDir(), "kvx_config_test_" + name);
    EXPECT_TRUE(platform::createDirs(dir).ok());
    return dir;
}

TEST_F(ConfigTest, LoadMissingFileIsNotFound) {
    // The directory may remain from an earlier run, so a file of that name is removed first;
    // whether there was one does not matter.
    std::string path = platform::joinPath(scratchDir("missing"), "no-such-config.ini");
    (void)platform::removeFile(path);
    auto c = loadConfig(path, log_);
    ASSERT_FALSE(c.ok());
    // The error of readFile must come through loadConfig with its kind unchanged.
    EXPECT_EQ(c.error().kind(), ErrorKind::NotFound);
}

TEST_F(ConfigTest, LoadReadsTheFile) {
    std::string path = platform::joinPath(scratchDir("load"), "config.ini");
    // The text has [API] twice; RetryDelay comes from the second, the token from the first.
    ASSERT_TRUE(platform::writeFile(path, kRequired + "[API]\nRetryDelay=4\n").ok());
    auto c = loadConfig(path, log_);
    ASSERT_TRUE(c.ok()) << c.error().text();
    EXPECT_EQ(c->WatchDir, "C:\\In");
    EXPECT_EQ(c->RetryDelay, 4);

    // Rewrites the same path: the second load has to see the new content and apply the checks of
    // parseConfig to it.
    ASSERT_TRUE(platform::writeFile(path, "[Paths]\nWatchDir=/w\n").ok());
    auto bad = loadConfig(path, log_);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text(), "missing required configuration fields");
}

// A start takes the file with the value clamped; a reload refuses it, so that the settings
// in force stay.
TEST_F(ConfigTest, LoadClampsOrRefusesByTheRule) {
    std::string path = platform::joinPath(scratchDir("rule"), "config.ini");
    ASSERT_TRUE(platform::writeFile(path, kRequired + "[API]\nRetryDelay=2000000000\n").ok());
    // Called without a rule, which means Clamp.
    auto started = loadConfig(path, log_);
    ASSERT_TRUE(started.ok()) << started.error().text();
    EXPECT_EQ(started->RetryDelay, 3600);
    EXPECT_EQ(stderr_->text(), logStamp(kNow) + " WARNING: RetryDelay 2000000000 is above 3600, using 3600\n");

    // The warning of the first load must go, or the last check would find it and not what the
    // refused load logged.
    stderr_->clear();
    // The same file as before; the rule alone turns a clamped 3600 into a failed load.
    auto reloaded = loadConfig(path, log_, OutOfRange::Refuse);
    ASSERT_FALSE(reloaded.ok());
    EXPECT_EQ(reloaded.error().text(), "RetryDelay 2000000000 is outside its range 0..3600");
    EXPECT_EQ(stderr_->text(), "");
}

TEST_F(ConfigTest, LayoutsInWhichTheAgentWouldFindItsOwnFiles) {
    // Joined by the platform's function because the error prints the dated folder with the
    // platform's separator, whereas it repeats WatchDir as configured.
    const std::string dated = platform::joinPath("archive", "2025-03-07");
    // Serves the cases whose directories are given under the scratch directory rather than
    // relative to the working directory.
    const std::string base = scratchDir("layouts");
    struct Case {
        std::string watch, archive, error, processing;
        std::string refusal;  // empty: the layout loads
    };
    // The two message parts shared by the refusals below; the path that differs is put after the
    // first and before the second.
    const std::string sameDir = "ProcessingDir must not be the inbox (WatchDir): both name ";
    const std::string back = " of ArchiveDir: filed receipts would come back as new ones";
    // An empty directory setting stands for the working directory: it equals "." as ProcessingDir,
    // and as ArchiveDir it makes "2025-03-07" a dated folder. The "x/.." cases show that paths are
    // resolved before they are compared. Among those that load, "archive-2025-03-07" merely shares
    // the beginning of the archive's name, "2025-03-07x" and "20250307" are not dates in the form
    // the agent looks for, and an archive or a processing directory inside the inbox is accepted.
    for (const auto& tc : std::vector<Case>{
             {"inbox", "archive", "error", "inbox", sameDir + platform::comparablePath("inbox")},
             {"inbox", "archive", "error", "./processing/../inbox/", sameDir + platform::comparablePath("inbox")},
             {".", "archive", "error", "", sameDir + platform::comparablePath("")},
             {platform::joinPath(base, "inbox"), "archive", "error", base + "/x/../inbox",
              sameDir + platform::comparablePath(platform::joinPath(base, "inbox"))},
             {"archive/2025-03-07", "archive", "error", "processing",
              "WatchDir archive/2025-03-07 lies inside the dated folder " + dated + back},
             {"archive/2025-03-07/in/", "archive", "error", "processing",
              "WatchDir archive/2025-03-07/in/ lies inside the dated folder " + dated + back},
             {"./archive/x/../2025-03-07", "archive", "error", "processing",
              "WatchDir ./archive/x/../2025-03-07 lies inside the dated folder " + dated + back},
             {base + "/archive/2025-03-07", platform::joinPath(base, "archive"), "error", "processing",
              "WatchDir " + base + "/archive/2025-03-07 lies inside the dated folder " +
                  platform::joinPath(platform::joinPath(base, "archive"), "2025-03-07") + back},
             {"2025-03-07", "", "error", "processing",
              "WatchDir 2025-03-07 lies inside the dated folder 2025-03-07" + back},
             {"error/1999-12-31", "archive", "error", "processing",
              "WatchDir error/1999-12-31 lies inside the dated folder " + platform::joinPath("error", "1999-12-31") +
                  " of ErrorDir: failed receipts would come back as new ones"},
             // Nothing is filed at the roots or outside the dated folders.
             {"archive", "archive", "error", "processing", ""},
             {"error", "archive", "error", "processing", ""},
             {"inbox", "archive", "error", "processing", ""},
             {"archive/inbox", "archive", "error", "processing", ""},
             {"archive/inbox/2025-03-07", "archive", "error", "processing", ""},
             {"archive/2025-03", "archive", "error", "processing", ""},
             {"archive/20250307", "archive", "error", "processing", ""},
             {"archive/2025-03-07x", "archive", "error", "processing", ""},
             {"archive-2025-03-07", "archive", "error", "processing", ""},
             {"inbox", "inbox/2025-03-07", "error", "processing", ""},
             {"inbox", "archive", "error", "inbox/processing", ""},
         }) {
        // Sets all four directories, so kRequired with its own WatchDir is not used. An empty one
        // is written as an empty value, which leaves the field at its empty default.
        const std::string text = "[Paths]\nWatchDir=" + tc.watch + "\nArchiveDir=" + tc.archive + "\nErrorDir=" +
                                 tc.error + "\nProcessingDir=" + tc.processing + "\n[API]\nBearerToken=tok\n";
        // Refused whatever the rule for numbers: a layout is not a number to clamp.
        for (OutOfRange rule : {OutOfRange::Clamp, OutOfRange::Refuse}) {
            // The numbers here are all defaults, so the rule must make no difference to the
            // outcome.
            auto c = parseConfig(text, log_, rule);
            if (tc.refusal.empty()) {
                EXPECT_TRUE(c.ok()) << tc.watch << ": " << c.error().text();
            } else {
                // Stops the test at once, since the checks below read an error that a loaded
                // record does not have.
                ASSERT_FALSE(c.ok()) << tc.watch;
                // The full text is compared, so it also shows which root and which dated folder
                // were blamed.
                EXPECT_EQ(c.error().text(), tc.refusal);
                EXPECT_EQ(c.error().kind(), ErrorKind::Other);
            }
        }
    }
}

}  // namespace
}  // namespace kvx
