/*
 * Runs the three helpers over tables of endpoints and tokens, each row giving the input beside its
 * expected result.
 */
#include "terminal/urls.h"

#include <gtest/gtest.h>

namespace kvx {
namespace {

// The two results differ when "/api/" occurs twice: cutting stops at the first one, trimming
// removes just the final "/api/invoices". A trailing slash or capital letters prevent the
// trimming, and a bare "/api/invoices" trims to nothing but is not cut.
TEST(BaseUrls, CutAndTrimmed) {
    struct Case {
        const char* endpoint;
        const char* cut;
        const char* trimmed;
    } const cases[] = {
        {"http://192.168.1.101:3566/api/invoices", "http://192.168.1.101:3566",
         "http://192.168.1.101:3566"},
        {"http://192.168.1.101:3566/api/invoices/", "http://192.168.1.101:3566",
         "http://192.168.1.101:3566/api/invoices/"},
        {"http://host:3566/api/v3/invoices", "http://host:3566", "http://host:3566/api/v3/invoices"},
        {"http://host:3566", "http://host:3566", "http://host:3566"},
        {"http://host:3566/API/invoices", "http://host:3566/API/invoices",
         "http://host:3566/API/invoices"},
        {"http://host/x/api/y/api/invoices", "http://host/x", "http://host/x/api/y"},
        {"/api/invoices", "/api/invoices", ""},
        {"/api/x", "/api/x", "/api/x"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cutBaseUrl(c.endpoint), c.cut) << c.endpoint;
        EXPECT_EQ(trimmedBaseUrl(c.endpoint), c.trimmed) << c.endpoint;
    }
}

// The lookup path is appended to the trimmed base, so the invoice path must appear once in the
// result.
TEST(BaseUrls, LookupUrlForTheTemplateEndpoint) {
    EXPECT_EQ(trimmedBaseUrl("http://192.168.1.101:3566/api/invoices") + "/api/invoices/" +
                  "ABC12XYZ-ABC12XYZ-40",
              "http://192.168.1.101:3566/api/invoices/ABC12XYZ-ABC12XYZ-40");
}

// Fifteen characters make the shortest token shown in part. The long Cyrillic row has ten two-byte
// letters, so its first ten characters end at byte 20; seven such letters fill 14 bytes but count
// as 7 and stay hidden.
TEST(MaskToken, ShowsTenAndFourCharacters) {
    struct Case {
        const char* token;
        const char* masked;
    } const cases[] = {
        {"", "..."},
        {"short", "..."},
        {"12345678901234", "..."},                           // fourteen: never shown whole
        {"123456789012345", "1234567890...2345"},
        {"abcdefghij0123456789", "abcdefghij...6789"},      // twenty
        // Characters, not bytes: Cyrillic letters are never cut in half.
        {"\xD0\x90\xD0\x91\xD0\x92\xD0\x93\xD0\x94\xD0\x95\xD0\x96\xD0\x97\xD0\x98\xD0\x99"
         "klmno",
         "\xD0\x90\xD0\x91\xD0\x92\xD0\x93\xD0\x94\xD0\x95\xD0\x96\xD0\x97\xD0\x98\xD0\x99"
         "...lmno"},
        {"\xD0\x90\xD0\x91\xD0\x92\xD0\x93\xD0\x94\xD0\x95\xD0\x96", "..."},  // 7 chars, 14 bytes
    };
    for (const auto& c : cases) EXPECT_EQ(maskToken(c.token), c.masked) << c.token;
}

}  // namespace
}  // namespace kvx
