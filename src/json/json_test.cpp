/*
 * Pins down the text that JSON writing produces and the values and errors that reading gives,
 * largely through tables of inputs and expected results. Writing is checked byte for byte, so a
 * change in spacing, escapes or number form fails here. Reading is followed from raw body through
 * repair of broken text and tree building to the field helpers, which take a member pointer and
 * share one error string. The sorted variants are tested last, parsed and written back together.
 * Each test builds its own values, so their order does not matter.
 */
#include "json/read.h"
#include "json/write.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace kvx::json {
namespace {

// A failed write is reported as a non-fatal failure and gives an empty string, so the remaining
// rows of a caller's table still run.
std::string written(const Value& v) {
    auto text = write(v);
    EXPECT_TRUE(text.ok()) << (text.ok() ? "" : text.error().text());
    return text.ok() ? *text : std::string();
}

struct DecimalCase {
    double value;
    const char* text;
};

// The rows straddle the two points where the notation changes: 1e-6 is still written plainly and
// 9.99e-7 is not, 999999999999999900000 is plain and 1e21 is not. Digits beyond the shortest form
// that reads back to the same double become zeros, so 123456789012345678 ends in 680.
TEST(JsonWrite, DecimalsInShortestForm) {
    const DecimalCase cases[] = {
        {0.1 + 0.2, "0.30000000000000004"},
        {1e-7, "1e-7"},
        {100.0, "100"},
        {2.5, "2.5"},
        {12.5, "12.5"},
        {0.1, "0.1"},
        {0.0, "0"},
        {-0.0, "-0"},
        {-1.5, "-1.5"},
        {1e-6, "0.000001"},
        {9.99e-7, "9.99e-7"},
        {1.234e-10, "1.234e-10"},
        {1e20, "100000000000000000000"},
        {123456789012345678.0, "123456789012345680"},
        {999999999999999900000.0, "999999999999999900000"},
        {1e21, "1e+21"},
        {1.5e21, "1.5e+21"},
        {-1.5e21, "-1.5e+21"},
        {1e100, "1e+100"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatDecimal(c.value), c.text) << c.text;
        // The same number must come out alike from the bare formatter and through a whole
        // document, since error texts use the former and files the latter.
        EXPECT_EQ(written(Value(c.value)), c.text) << c.text;
    }
}

TEST(JsonWrite, IntegersPlain) {
    EXPECT_EQ(written(Value(std::int64_t{1500})), "1500");
    EXPECT_EQ(written(Value(std::int64_t{-42})), "-42");
    // This value lies above the signed 64-bit range and has more digits than a double holds, so it
    // passes only if unsigned integers keep their own kind.
    EXPECT_EQ(written(Value(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
}

TEST(JsonWrite, NonFiniteDecimalsFail) {
    struct Case {
        double value;
        const char* error;
    } const cases[] = {
        {std::nan(""), "json: unsupported value: NaN"},
        {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
        {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
    };
    for (const auto& c : cases) {
        // The bad number sits inside an object in an array in an object, to show that a failure
        // deep in the tree fails the whole write. The expected text names the value but not its
        // place.
        Value doc = {{"items", Value::array({Value::object({{"totalAmount", c.value}})})}};
        auto text = write(doc);
        ASSERT_FALSE(text.ok());
        EXPECT_EQ(text.error().text(), c.error);
    }
}

TEST(JsonWrite, StringEscapes) {
    struct Case {
        // A std::string rather than a C string, because one row begins with a zero byte and gives
        // its length, 5, explicitly. Literals are split before a letter such as b, which would
        // otherwise be read as one more hex digit of the escape.
        std::string in;
        const char* out;
    } const cases[] = {
        {"plain", R"("plain")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\n\r\t", R"("\n\r\t")"},
        {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
        {"<b>&amp;", R"("\u003cb\u003e\u0026amp;")"},
        {"\xD0\x95 \xD0\x9F\xD0\x9F", "\"\xD0\x95 \xD0\x9F\xD0\x9F\""},  // Cyrillic stays raw
        {"a\xE2\x80\xA8" "b\xE2\x80\xA9", R"("a\u2028b\u2029")"},
        {"x\xFFy", R"("x\ufffdy")"},
        {"\xC3", R"("\ufffd")"},                     // truncated sequence
        {"\xE2\x82", R"("\ufffd\ufffd")"},           // one mark per bad byte
        {"\xC0\x80", R"("\ufffd\ufffd")"},           // overlong form
        {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
        {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},         // a real U+FFFD stays raw
        {"\x7f/", "\"\x7f/\""},
        {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
    };
    for (const auto& c : cases) EXPECT_EQ(written(Value(c.in)), c.out) << c.out;
}

TEST(JsonWrite, IndentedLayout) {
    Value doc = Value::object();
    doc["name"] = "Test";
    doc["empty"] = Value::object();
    doc["none"] = Value::array();
    doc["null"] = nullptr;
    doc["flags"] = Value::array({true, false});
    doc["nested"] = Value::object({{"list", Value::array({Value::array({1}), Value::object()})}});
    // Members come out in the order they were added, not sorted. Empty containers stay on one line
    // at any depth, while a non-empty one puts each element on its own line, two spaces deeper.
    EXPECT_EQ(written(doc),
              "{\n"
              "  \"name\": \"Test\",\n"
              "  \"empty\": {},\n"
              "  \"none\": [],\n"
              "  \"null\": null,\n"
              "  \"flags\": [\n"
              "    true,\n"
              "    false\n"
              "  ],\n"
              "  \"nested\": {\n"
              "    \"list\": [\n"
              "      [\n"
              "        1\n"
              "      ],\n"
              "      {}\n"
              "    ]\n"
              "  }\n"
              "}");
    EXPECT_EQ(written(Value::object()), "{}");
    EXPECT_EQ(written(Value::array()), "[]");
    EXPECT_EQ(written(Value("x")), "\"x\"");
    EXPECT_EQ(written(Value(nullptr)), "null");
}

TEST(JsonWrite, KeysAreEscapedToo) {
    Value doc = Value::object({{"a&b", 1}});
    EXPECT_EQ(written(doc), "{\n  \"a\\u0026b\": 1\n}");
}

TEST(JsonParse, AcceptsOneValueWithSurroundingSpace) {
    auto v = parse(" \t\r\n{\"a\": [1, 2.5, \"x\", true, null]}\n ");
    ASSERT_TRUE(v.ok()) << v.error().text();
    EXPECT_EQ((*v)["a"][1].get<double>(), 2.5);
    EXPECT_TRUE(parse("null").ok());
    EXPECT_TRUE(parse("\"text\"").ok());
}

TEST(JsonParse, RefusesWhatIsNotOneJsonValue) {
    // Some rows are refused for less obvious reasons: 1e400 overflows a double, the byte order
    // mark is rejected before the parser could skip it, and a raw tab is not allowed inside a
    // string.
    const char* cases[] = {"",      "  \n",   "{} x",   "{}{}",      "{\"a\":1,}", "nul",
                           "<html>", "{'a':1}", "[1,]",   "\"open",    "01",         "1e400",
                           "\xEF\xBB\xBF{}", "{\"a\":\"tab\there\"}", "{\"a\": 1 // c\n}"};
    for (const char* body : cases) {
        auto v = parse(body);
        EXPECT_FALSE(v.ok()) << body;
        if (!v.ok()) {
            // An error without text would leave a caller's message blank, so every refusal must
            // say something.
            EXPECT_FALSE(v.error().text().empty()) << body;
        }
    }
    EXPECT_EQ(parse("").error().text(), "unexpected end of JSON input");
}

TEST(JsonParse, ErrorTextsDescribeTheFault) {
    auto v = parse("{\"a\": 1} trailing");
    ASSERT_FALSE(v.ok());
    // The position from the parser's message must survive, while its bracketed exception tag is
    // cut off.
    EXPECT_NE(v.error().text().find("column"), std::string::npos) << v.error().text();
    EXPECT_EQ(v.error().text().find("[json.exception"), std::string::npos) << v.error().text();

    // The quoted token of a long unterminated string is shortened, without splitting a letter.
    std::string body = "{\"journal\": \"";
    // Two-byte letters make a token of about 10000 bytes. Shortening keeps 16 characters from each
    // end, at most 64 bytes here, which leaves the whole message well under 300.
    for (int i = 0; i < 5000; ++i) body += "\xD0\x95";
    auto longError = parse(body);
    ASSERT_FALSE(longError.ok());
    const std::string& t = longError.error().text();
    EXPECT_LT(t.size(), 300u) << t;
    EXPECT_NE(t.find("..."), std::string::npos) << t;
    // A cut made by bytes could leave a lone lead byte before the dots or a lone trailing byte
    // after them; these two checks look for each half.
    EXPECT_EQ(t.find("\xD0..."), std::string::npos) << t;
    EXPECT_EQ(t.find("...\x95"), std::string::npos) << t;
}

TEST(JsonParse, InvalidUtf8BecomesReplacementCharacters) {
    struct Case {
        std::string body;
        std::string text;
    } const cases[] = {
        {"\"a\xFF" "b\"", "a\xEF\xBF\xBD" "b"},
        {"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\"\\\"\xC3\"", "\"\xEF\xBF\xBD"},                      // after an escaped quote
        {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},               // a proper pair
        {"\"\\ud800x\"", "\xEF\xBF\xBDx"},                        // lone high half
        {"\"\\udc00\"", "\xEF\xBF\xBD"},                          // lone low half
        {"\"\\ud800\\u0041\"", "\xEF\xBF\xBD" "A"},               // high half, then no low one
        {"\"\\ud800\\ud800\\udc00\"", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
        {"\"\\\\ud800\"", "\\ud800"},                             // an escaped backslash
    };
    for (const auto& c : cases) {
        auto v = parse(c.body);
        ASSERT_TRUE(v.ok()) << c.body << ": " << v.error().text();
        EXPECT_EQ(v->get<std::string>(), c.text) << c.body;
    }
}

TEST(JsonParse, NestingIsLimited) {
    // Must equal the parser's depth limit. The check runs before a level is opened, so the 10000th
    // bracket finds 9999 open and passes, and the 10001st is refused.
    const int limit = 10000;
    std::string ok = std::string(limit, '[') + std::string(limit, ']');
    EXPECT_TRUE(parse(ok).ok());
    std::string deep = std::string(limit + 1, '[') + std::string(limit + 1, ']');
    auto v = parse(deep);
    ASSERT_FALSE(v.ok());
    EXPECT_NE(v.error().text().find("nesting"), std::string::npos);
}

TEST(JsonWrite, DeepDocuments) {
    // The size expected below can be checked by hand with n = 3: 2*2*1 + 6*2 + 2 = 18 bytes, the
    // innermost "[]" giving the last 2. For n = 1000 it comes to 2000000, so indentation makes the
    // text grow with the square of the depth.
    const std::size_t n = 1000;
    auto v = parse(std::string(n, '[') + std::string(n, ']'));
    ASSERT_TRUE(v.ok());
    auto text = write(*v);
    ASSERT_TRUE(text.ok());
    // Each non-empty level k adds "[", "\n", 2(k+1) spaces, "\n", 2k spaces and "]".
    EXPECT_EQ(text->size(), 2 * (n - 1) * (n - 2) + 6 * (n - 1) + 2);
    EXPECT_TRUE(text->starts_with("[\n  [\n    ["));
    EXPECT_TRUE(text->ends_with("]\n  ]\n]"));
}

TEST(JsonMember, MatchesExactlyOrIgnoringCaseAndTheLaterWins) {
    struct Case {
        const char* body;
        // In the row a, b, c the parser drops the first "message" and places c after "MESSAGE", so
        // the last match is c. Had the later value taken the earlier place, the lookup would give
        // b.
        const char* expected;  // nullptr: no member
    } const cases[] = {
        {R"({"message": "a"})", "a"},
        {R"({"Message": "a"})", "a"},
        {R"({"MESSAGE": "a"})", "a"},
        {R"({"message": "a", "Message": "b"})", "b"},
        {R"({"Message": "b", "message": "a"})", "a"},
        {R"({"message": "a", "MESSAGE": "b", "message": "c"})", "c"},
        {R"({"message": "a", "message": "b"})", "b"},
        {R"({"messages": "a"})", nullptr},
        {R"({"me\u0073sage": "escaped"})", "escaped"},
    };
    for (const auto& c : cases) {
        auto v = parse(c.body);
        ASSERT_TRUE(v.ok()) << c.body;
        const Value* m = member(*v, "message");
        if (c.expected == nullptr) {
            EXPECT_EQ(m, nullptr) << c.body;
        } else {
            ASSERT_NE(m, nullptr) << c.body;
            EXPECT_EQ(m->get<std::string>(), c.expected) << c.body;
        }
    }
    // A value that is not an object has no members, so the lookup answers nullptr instead of
    // failing.
    EXPECT_EQ(member(Value::array(), "message"), nullptr);
}

TEST(JsonRead, Int32TakesWholeNumbersInRangeOnly) {
    struct Case {
        // The literal's form decides, not just its value: 1.0 and 1e2 are whole but parse as
        // floating point and are refused. "-0" is also held as floating point, yet is accepted as
        // 0. 18446744073709551616 is one past the unsigned 64-bit range, so it becomes a double
        // and is refused too.
        const char* literal;
        bool ok;
        int value;
    } const cases[] = {
        {"1500", true, 1500},          {"-2147483648", true, -2147483648},
        {"2147483647", true, 2147483647}, {"-0", true, 0},
        {"2147483648", false, 0},      {"-2147483649", false, 0},
        {"1.5", false, 0},             {"1.0", false, 0},
        {"1e2", false, 0},             {"\"1500\"", false, 0},
        {"true", false, 0},            {"[]", false, 0},
        {"18446744073709551616", false, 0},
    };
    for (const auto& c : cases) {
        auto v = parse(c.literal);
        ASSERT_TRUE(v.ok()) << c.literal;
        // A start value that no row expects, so a refused literal that still wrote to the target
        // would show.
        int out = 7;
        std::string err;
        readInt32(&*v, out, err, "statusCode");
        EXPECT_EQ(err.empty(), c.ok) << c.literal << ": " << err;
        EXPECT_EQ(out, c.ok ? c.value : 7) << c.literal;
        if (!c.ok) {
            EXPECT_NE(err.find("\"statusCode\""), std::string::npos) << err;
        }
    }
}

TEST(JsonRead, KindsAndNull) {
    std::string err;
    std::string text = "keep";
    double d = 1.5;
    bool flag = true;
    const Value null(nullptr);
    readText(&null, text, err, "t");
    readDecimal(&null, d, err, "d");
    readFlag(&null, flag, err, "f");
    // A null pointer is what a lookup gives for an absent member; it must act like a JSON null,
    // keeping the default and recording no error.
    readText(nullptr, text, err, "t");
    EXPECT_EQ(text, "keep");
    EXPECT_EQ(d, 1.5);
    EXPECT_TRUE(flag);
    EXPECT_TRUE(err.empty());

    // The temporary parse result lives until the end of the full expression, so the pointer is
    // valid during the call but must not be kept.
    readDecimal(&*parse("12"), d, err, "d");
    EXPECT_EQ(d, 12.0);
    readDecimal(&*parse("-0"), d, err, "d");
    // Comparison treats 0 and -0 as equal, so the sign bit is checked as well.
    EXPECT_TRUE(d == 0 && std::signbit(d));
    readDecimal(&*parse("123456789012345678901234567890"), d, err, "d");
    EXPECT_EQ(d, 1.2345678901234568e29);
    EXPECT_TRUE(err.empty());

    readText(&*parse("5"), text, err, "name");
    EXPECT_EQ(text, "keep");
    EXPECT_EQ(err, "json: \"name\" expects a string, got the number 5");
    // The same error string goes through a whole record's reads, so the earliest fault is the one
    // reported.
    readFlag(&*parse("\"true\""), flag, err, "other");
    EXPECT_EQ(err, "json: \"name\" expects a string, got the number 5");  // the first one stays
}

TEST(JsonSorted, KeysInByteOrderAndNumbersAsDecimals) {
    auto v = parseSorted(
        R"({"b": 1.50, "a": {"z": 100.0, "\u00e9": 7, "Z": -0, "y": []}, "A": [3, {}], "c": 12345678901234567891})");
    ASSERT_TRUE(v.ok()) << v.error().text();
    auto text = writeSorted(*v);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text,
              "{\n"
              "  \"A\": [\n"
              "    3,\n"
              "    {}\n"
              "  ],\n"
              "  \"a\": {\n"
              "    \"Z\": -0,\n"
              "    \"y\": [],\n"
              "    \"z\": 100,\n"
              "    \"\xC3\xA9\": 7\n"
              "  },\n"
              "  \"b\": 1.5,\n"
              "  \"c\": 12345678901234567000\n"
              "}");
}

TEST(JsonSorted, OrderAndSpacingOfTheInputDoNotMatter) {
    auto a = parseSorted(R"({"x":1,"y":{"q":"<&>","p":2}})");
    auto b = parseSorted("{ \"y\" : { \"p\" : 2.0 , \"q\" : \"<&>\" } ,\n \"x\" : 1e0 }");
    ASSERT_TRUE(a.ok() && b.ok());
    // Key order, spacing and number spelling all vanish: 2 and 2.0, like 1 and 1e0, become the
    // same double, so equal content gives equal text.
    EXPECT_EQ(*writeSorted(*a), *writeSorted(*b));
    EXPECT_NE(writeSorted(*a)->find("\\u003c\\u0026\\u003e"), std::string::npos);
}

TEST(JsonSorted, LaterDuplicateWinsAndFailuresMatchParse) {
    auto v = parseSorted(R"({"k": 1, "k": 2})");
    ASSERT_TRUE(v.ok());
    // The earlier member is dropped before the sorted map is filled; inserting both would keep the
    // first, since emplace does not replace an existing key.
    EXPECT_EQ((*v)["k"].get<double>(), 2.0);
    EXPECT_FALSE(parseSorted("[1] 2").ok());
    EXPECT_FALSE(parseSorted("").ok());
}

}  // namespace
}  // namespace kvx::json
