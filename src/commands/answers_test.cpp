/*
 * Checks the re-writing of answers, the facts drawn from them and the cleaning of console text.
 * Expected texts are compared byte for byte, so indentation, key order and number form are all
 * pinned. The facts are tested on documents that come out of rewriteAnswer, which runs the two
 * functions in sequence.
 */
#include "commands/answers.h"

#include <gtest/gtest.h>

namespace kvx {
namespace {

TEST(Answers, RewriteSortsKeysAtEveryLevel) {
    // Keys compare as bytes: "A" comes before "b", and "é", whose first byte is C3, after "z". The
    // object inside the array shows that sorting reaches below the top level.
    auto a = rewriteAnswer(
        R"( {"z": 1.50, "b": {"y": [3, {"k": 100.0, "c": "<&>"}], "a": null}, "A": [], "m": {}, "é": 1e-7} )");
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(a->text,
              "{\n"
              "  \"A\": [],\n"
              "  \"b\": {\n"
              "    \"a\": null,\n"
              "    \"y\": [\n"
              "      3,\n"
              "      {\n"
              "        \"c\": \"\\u003c\\u0026\\u003e\",\n"
              "        \"k\": 100\n"
              "      }\n"
              "    ]\n"
              "  },\n"
              "  \"m\": {},\n"
              "  \"z\": 1.5,\n"
              "  \"é\": 1e-7\n"
              "}");
}

TEST(Answers, RewriteIsIndependentOfOrderAndSpacing) {
    auto a = rewriteAnswer(R"({"b":2,"a":{"y":1,"x":[true,false]}})");
    // Besides order and spacing, the spelling of numbers differs: 1.0 against 1 and 2e0 against 2
    // give the same doubles and so the same text.
    auto b = rewriteAnswer("{\n\t\"a\" : { \"x\" : [ true , false ] , \"y\" : 1.0 } ,\r\n \"b\" : 2e0 }");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->text, b->text);
}

TEST(Answers, RewriteRefusesWhatIsNoObject) {
    // Three kinds of refusal: valid JSON that is no object, text that is not exactly one JSON
    // value (the trailing x), and 1e400, which overflows a double.
    for (const char* body : {"[1,2]", "\"text\"", "null", "42", "", "not json", "{\"a\":1} x", "{\"a\":1e400}"}) {
        EXPECT_FALSE(rewriteAnswer(body)) << body;
    }
}

TEST(Answers, KeyStatusFacts) {
    struct Case {
        const char* body;
        const char* facts;
    } const cases[] = {
        {R"({"sdcDateTime":"2025-03-07T14:05:09.042+01:00","uid":"ABCD1234","gsc":["0000","1300"]})",
         "  SDC DateTime: 2025-03-07T14:05:09.042+01:00\n"
         "  UID (Security Element): ABCD1234\n"
         "  GSC Status Codes: [0000 1300]\n"},
        {R"({"gsc":[],"uid":42,"sdcDateTime":null})", ""},
        {R"({"gsc":"0000","uid":"U"})", "  UID (Security Element): U\n"},
        {R"({"gsc":[1500, 2.5, 1e21, true, null, "x y", [1, "a"], {"b":1,"a":"z"}]})",
         "  GSC Status Codes: [1500 2.5 1e+21 true null x y [1 a] {a:z b:1}]\n"},
        {R"({"SDCDATETIME":"other case is another key"})", ""},
    };
    for (const auto& c : cases) {
        auto a = rewriteAnswer(c.body);
        ASSERT_TRUE(a) << c.body;
        EXPECT_EQ(keyStatusFacts(a->doc), c.facts) << c.body;
    }
}

TEST(Answers, ConsoleSafe) {
    EXPECT_EQ(consoleSafe("ok ✓ Е"), "ok ✓ Е");
    // The literal is split because a hex escape takes in every hex digit after it, and b is one.
    // The C3 at the end begins a character that never completes.
    EXPECT_EQ(consoleSafe("a\xff" "b\xc3"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
    EXPECT_EQ(consoleSafe("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
    EXPECT_EQ(consoleSafe(""), "");
}

}  // namespace
}  // namespace kvx
