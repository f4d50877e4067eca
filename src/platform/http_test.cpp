// URL checks and origins, which both transports share (http.cpp): platform-independent, so
// they run on every platform. The clients themselves are tested in http_client_test.cpp.
#include "platform/http.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/http-internal.h"

namespace kvx::platform {
namespace {

// Acceptance does not mean the URL names a host: the bare path and the empty string pass too. A
// port may be empty after its colon. The escape "%zz" passes in a query, though the next test has
// it refused in a path and in a fragment.
TEST(ValidateUrl, AcceptsWhatAStrictParserAccepts) {
    for (const char* url : {"http://192.168.1.101:3566/api/invoices", "https://kvx.example/api/invoices/",
                            "http://[::1]:8080/x", "http://h:/x", "http://h/a%20b?q=1&r=%zz", "http://u:p@h/x#frag",
                            "localhost:8080/api", "/api/status", ""}) {
        // The streamed message is evaluated only when the expectation fails, so error() is not
        // called on a successful result.
        auto r = validateUrl(url);
        EXPECT_TRUE(r) << url << ": " << r.error().text();
    }
}

TEST(ValidateUrl, RefusesWithTheParserText) {
    struct Case {
        std::string url, text;
    };
    // The expected texts are raw strings, so \x01 there is four visible characters, while in the
    // URL it is a single control byte. The parser text must therefore show the byte escaped.
    const Case cases[] = {
        {"http://h:x/api", R"(parse "http://h:x/api": invalid port ":x" after host)"},
        {"http://[::1]:8o/x", R"(parse "http://[::1]:8o/x": invalid port ":8o" after host)"},
        {"http://h/\x01", R"(parse "http://h/\x01": net/url: invalid control character in URL)"},
        {"http://h\n/x", R"(parse "http://h\n/x": net/url: invalid control character in URL)"},
        {"http://h/a b", R"(parse "http://h/a b": invalid character " " in URL)"},
        {"http://a b/x", R"(parse "http://a b/x": invalid character " " in host name)"},
        {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
        {"http://h/%4", R"(parse "http://h/%4": invalid URL escape "%4")"},
        {"http://h/x#%zz", R"(parse "http://h/x#%zz": invalid URL escape "%zz")"},
        {"192.168.1.1:3566/api", R"(parse "192.168.1.1:3566/api": first path segment in URL cannot contain colon)"},
        {":foo", R"(parse ":foo": missing protocol scheme)"},
        {"http://[::1/x", R"(parse "http://[::1/x": missing ']' in host)"},
    };
    for (const auto& c : cases) {
        auto r = validateUrl(c.url);
        // ASSERT leaves the test here if a URL was accepted, because the next line reads an error
        // that exists only on refusal.
        ASSERT_FALSE(r) << c.url;
        EXPECT_EQ(r.error().text(), c.text);
    }
}

TEST(HttpOrigin, IsSchemeHostWithoutCaseAndPortWithItsDefault) {
    struct Case {
        std::string a, b;
        bool same;
    };
    const Case cases[] = {
        {"http://h/x", "http://h:80/y", true},
        {"https://h/", "https://h:443/", true},
        {"http://h:/", "http://h/", true},
        {"http://h:0080/", "http://h/", true},
        {"http://Kvx.Example:3566/", "http://kvx.example:3566/", true},
        {"HTTP://h/", "http://h/", true},
        {"http://u:p@h/", "http://h/", true},
        {"http://[::1]/", "http://[::1]:80/", true},
        {"http://h/", "https://h/", false},
        {"http://h:443/", "https://h/", false},
        {"http://h:3566/", "http://h:3567/", false},
        {"http://h/", "http://h:8080/", false},
        {"http://127.0.0.1/", "http://localhost/", false},
        {"http://h/", "/x", false},
    };
    for (const auto& c : cases) {
        auto a = detail::parseUrl(c.a);
        auto b = detail::parseUrl(c.b);
        // Both must have parsed before they are dereferenced below.
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        EXPECT_EQ(detail::sameOrigin(*a, *b), c.same) << c.a << " " << c.b;
        // The swapped call checks that the answer does not depend on the order of the arguments.
        EXPECT_EQ(detail::sameOrigin(*b, *a), c.same) << c.b << " " << c.a;
    }
}

}  // namespace
}  // namespace kvx::platform
