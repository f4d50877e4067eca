/*
 * Runs `parse` over short INI texts and checks either the whole parsed result or the exact error
 * message. A success row is parsed, its nested maps are flattened by `entries`, and the list is
 * compared in one step; a failure row must yield an error whose text matches completely.
 * Flattening loses sections without keys, so one separate test looks at the map itself. The cases
 * share no state and can run in any order.
 */
#include "config/ini.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kvx::ini {
namespace {

// One key together with its section, so that a single vector comparison covers a complete parsed
// file.
struct Entry {
    std::string section, key, value;
    bool operator==(const Entry&) const = default;
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// Entry. The quotes make leading and trailing spaces visible in a failure, as in `[S] " k " =
// "v"`.
void PrintTo(const Entry& e, std::ostream* os) {
    *os << "[" << e.section << "] \"" << e.key << "\" = \"" << e.value << "\"";
}

// Every key of every section, sections and keys in byte order; sections without keys
// are not listed.
std::vector<Entry> entries(const File& f) {
    std::vector<Entry> out;
    for (const auto& [section, keys] : f)
        for (const auto& [key, value] : keys) out.push_back({section, key, value});
    return out;
}

struct ReadCase {
    // Becomes the last part of the test's name, so it must be unique within its suite and hold no
    // spaces or punctuation.
    const char* name;
    std::string text;
    // Must be written in the maps' order, not the text's: CrLf sets k before j but lists j first,
    // and "K" comes before "k".
    std::vector<Entry> want;
};

// Without this, GoogleTest would print a failing parameter as raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class IniReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(IniReadTest, Reads) {
    const auto& c = GetParam();
    auto f = parse(c.text);
    // An assertion that ends the test, because `*f` below needs a parsed file. The streamed
    // message is evaluated only on failure, so `error()` is not called on a success.
    ASSERT_TRUE(f.ok()) << f.error().text();
    EXPECT_EQ(entries(*f), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, IniReadTest,
    ::testing::Values(
        ReadCase{"Empty", "", {}},
        ReadCase{"Basic", "[S]\nk=v\n", {{"S", "k", "v"}}},
        ReadCase{"NoFinalLineFeed", "[S]\nk=v", {{"S", "k", "v"}}},
        ReadCase{"ColonDelimiter", "[S]\nk: v\n", {{"S", "k", "v"}}},
        ReadCase{"FirstDelimiterWins", "[S]\nurl=http://h:1/a=b\nk:a=b\n",
                 {{"S", "k", "a=b"}, {"S", "url", "http://h:1/a=b"}}},
        ReadCase{"Utf8Bom", "\xEF\xBB\xBF[S]\nk=v\n", {{"S", "k", "v"}}},
        ReadCase{"BomFFFE", "\xFF\xFE[S]\nk=v\n", {{"S", "k", "v"}}},
        ReadCase{"BomFEFF", "\xFE\xFF[S]\nk=v\n", {{"S", "k", "v"}}},
        ReadCase{"CrLf", "[S]\r\nk = v \r\n\r\nj=`x`\r\n", {{"S", "j", "x"}, {"S", "k", "v"}}},
        ReadCase{"IndentedLinesAndBlankLines", "  [S]\n\n\t k = v\n   \n",
                 {{"S", "k", "v"}}},
        ReadCase{"Comments", "; top\n# top\n[S]\n  ; k=1\n\t# j=2\nk=v\n", {{"S", "k", "v"}}},
        ReadCase{"KeysBeforeFirstSection", "k=v\n[S]\nj=w\n", {{"", "k", "v"}, {"S", "j", "w"}}},
        ReadCase{"SectionNameUntrimmed", "[ S ]\nk=v\n", {{" S ", "k", "v"}}},
        ReadCase{"SectionUpToLastBracket", "[a]b] trailing\nk=v\n", {{"a]b", "k", "v"}}},
        ReadCase{"SectionTextAfterBracketIgnored", "[S] ; note\nk=v\n", {{"S", "k", "v"}}},
        ReadCase{"NamesCaseSensitive", "[S]\nk=1\nK=2\n[s]\nk=3\n",
                 {{"S", "K", "2"}, {"S", "k", "1"}, {"s", "k", "3"}}},
        ReadCase{"BracketKeyLine", "[M]\n[=Č\n]=Ć\n[:x\n",
                 {{"M", "[", "x"}, {"M", "]", "Ć"}}},
        ReadCase{"BracketKeyWithComment", "[M]\n[=Č  ; Left bracket → Č (C with caron)\n",
                 {{"M", "[", "Č"}}},
        ReadCase{"KeyTrimmed", "[S]\n  my key \t= v\n", {{"S", "my key", "v"}}},
        ReadCase{"EmptyValue", "[S]\nk=\nj=   \n", {{"S", "j", ""}, {"S", "k", ""}}},
        ReadCase{"DoubleQuotedKey", "[S]\n\"a=b:c\" = v\n", {{"S", "a=b:c", "v"}}},
        ReadCase{"BackquotedKey", "[S]\n`a:b` : v\n", {{"S", "a:b", "v"}}},
        ReadCase{"QuotedKeyKeepsSpaces", "[S]\n\" k \"=v\n", {{"S", " k ", "v"}}},
        ReadCase{"InlineCommentSemicolon", "[S]\nk=v ; note\n", {{"S", "k", "v"}}},
        ReadCase{"InlineCommentHash", "[S]\nk=v#note\n", {{"S", "k", "v"}}},
        ReadCase{"CommentCutAtFirstMark", "[S]\nk=ab;c#d\nj=ab#c;d\n",
                 {{"S", "j", "ab"}, {"S", "k", "ab"}}},
        ReadCase{"ValueOnlyComment", "[S]\nk=; nothing\n", {{"S", "k", ""}}},
        ReadCase{"TaxLabelLine", "[TaxLabels]\n1=А  ; Nije u PDV 0%\n",
                 {{"TaxLabels", "1", "А"}}},
        ReadCase{"DoubleQuotesStripped", "[S]\nk=\"a b\"\n", {{"S", "k", "a b"}}},
        ReadCase{"SingleQuotesStripped", "[S]\nk='a b'  ; c\n", {{"S", "k", "a b"}}},
        ReadCase{"EmptyQuotes", "[S]\nk=\"\"\n", {{"S", "k", ""}}},
        ReadCase{"InnerQuoteKeepsQuotes", "[S]\nk=\"a\"b\"\n", {{"S", "k", "\"a\"b\""}}},
        ReadCase{"MixedQuotesKept", "[S]\nk=\"a'\n", {{"S", "k", "\"a'"}}},
        ReadCase{"LoneQuoteKept", "[S]\nk=\"\n", {{"S", "k", "\""}}},
        ReadCase{"QuotedCommentMarkStillCuts", "[S]\nk=\"a;b\"\n", {{"S", "k", "\"a"}}},
        ReadCase{"BackquotedValueLiteral", "[S]\nk=`abc#def;ghi`\n",
                 {{"S", "k", "abc#def;ghi"}}},
        ReadCase{"BackquotedValueToLastBackquote", "[S]\nk=` a`b ` ; x\n",
                 {{"S", "k", " a`b "}}},
        ReadCase{"BackquotedValueKeepsQuotes", "[S]\nk=`\"a\"`\n", {{"S", "k", "\"a\""}}},
        ReadCase{"BackquotedMultiLine", "[S]\nk=`first\n  second ; not a comment\nthird` x\nj=1\n",
                 {{"S", "j", "1"}, {"S", "k", "first\n  second ; not a comment\nthird"}}},
        ReadCase{"BackquotedMultiLineCrLf", "[S]\r\nk=`a\r\nb`\r\n", {{"S", "k", "a\nb"}}},
        ReadCase{"ContinuationJoinsTrimmed", "[S]\nk=a \\\n   b\\\n c\nj=1\n",
                 {{"S", "j", "1"}, {"S", "k", "a bc"}}},
        ReadCase{"ContinuationNoCommentCut", "[S]\nk=a\\\nb ; c\n", {{"S", "k", "ab ; c"}}},
        ReadCase{"PathBackslashBeforeEmptyLine", "[Paths]\nWatchDir=C:\\In\\\n\nArchiveDir=D\n",
                 {{"Paths", "ArchiveDir", "D"}, {"Paths", "WatchDir", "C:\\In"}}},
        ReadCase{"PathBackslashBeforeBlankCrLfLine", "[P]\r\nW=C:\\In\\\r\n  \r\nA=D\r\n",
                 {{"P", "A", "D"}, {"P", "W", "C:\\In"}}},
        ReadCase{"PathBackslashBeforeCommentLine",
                 "[Paths]\nWatchDir=C:\\In\\\n; Directory for archives\nArchiveDir=D\n",
                 {{"Paths", "ArchiveDir", "D"},
                  {"Paths", "WatchDir", "C:\\In; Directory for archives"}}},
        ReadCase{"PathBackslashAtEnd", "[Paths]\nWatchDir=C:\\In\\", {{"Paths", "WatchDir", "C:\\In"}}},
        ReadCase{"BackslashKeptBeforeComment", "[Paths]\nWatchDir=C:\\In\\  ; inbox\n",
                 {{"Paths", "WatchDir", "C:\\In\\"}}},
        ReadCase{"ContinuationSwallowsHeaderLine", "[S]\nk=a\\\n[T]\nj=1\n",
                 {{"S", "j", "1"}, {"S", "k", "a[T]"}}},
        ReadCase{"DuplicateKeyLaterWins", "[S]\nk=1\nk=2\n", {{"S", "k", "2"}}},
        ReadCase{"DuplicateSectionsMerge", "[S]\na=1\nb=1\n[T]\nx=1\n[S]\nb=2\nc=3\n",
                 {{"S", "a", "1"}, {"S", "b", "2"}, {"S", "c", "3"}, {"T", "x", "1"}}},
        ReadCase{"EmptySectionKept", "[S]\n[T]\nk=v\n", {{"T", "k", "v"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Reading a header creates its map entry before any key is seen. `entries` cannot show that, so
// EmptySectionKept above lists only T and the empty section is checked here.
TEST(IniRead, SectionWithoutKeysExists) {
    auto f = parse("[S]\n; only a comment\n");
    ASSERT_TRUE(f.ok()) << f.error().text();
    // Must end the test on failure, as `at` throws for a missing section.
    ASSERT_TRUE(f->contains("S"));
    EXPECT_TRUE(f->at("S").empty());
}

struct ErrorCase {
    const char* name;
    std::string text;
    // The full message, including the trimmed line it quotes.
    std::string error;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

// A fixture takes one parameter type, so error rows need their own beside IniReadTest.
class IniErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(IniErrorTest, Fails) {
    const auto& c = GetParam();
    auto f = parse(c.text);
    // Ends the test if parsing succeeded, since there would be no error to read below.
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().text(), c.error);
}

// For a value left open, the message quotes the line where it began: "k=`abc", not "more". In
// QuotedKeyNoDelimiter the search for a delimiter starts after the closing quote, so the `=`
// inside `"a=b"` does not count. FirstErrorReported stops at "bad"; the `[` after it would
// otherwise give "unclosed section: [".
INSTANTIATE_TEST_SUITE_P(
    Failures, IniErrorTest,
    ::testing::Values(
        ErrorCase{"UnclosedSection", "[Paths\nk=v\n", "unclosed section: [Paths"},
        ErrorCase{"UnclosedSectionCrLf", "  [Paths \r\n", "unclosed section: [Paths"},
        ErrorCase{"EmptySectionName", "[]\n", "error creating new section: empty section name"},
        ErrorCase{"EmptySectionNameTrailingText", "[] x\n",
                  "error creating new section: empty section name"},
        ErrorCase{"NoDelimiter", "[S]\njust words\n", "key-value delimiter not found: just words"},
        ErrorCase{"NoDelimiterOutsideSection", "WatchDir /in\n",
                  "key-value delimiter not found: WatchDir /in"},
        ErrorCase{"QuotedKeyUnclosed", "[S]\n\"a=b\n", "missing closing key quote: \"a=b"},
        ErrorCase{"BackquotedKeyUnclosed", "[S]\n`a=b\n", "missing closing key quote: `a=b"},
        ErrorCase{"QuotedKeyNoDelimiter", "[S]\n\"a=b\" v\n",
                  "key-value delimiter not found: \"a=b\" v"},
        ErrorCase{"BackquotedValueUnclosed", "[S]\nk=`abc\nmore\n",
                  "missing closing value quote: k=`abc"},
        ErrorCase{"FirstErrorReported", "[S]\nbad\n[\n", "key-value delimiter not found: bad"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kvx::ini
