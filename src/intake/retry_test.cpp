// Which failed submissions are worth another attempt: substring rules on the error text,
// the first that matches decides.
#include <gtest/gtest.h>

#include "intake/flow.h"

namespace kvx {
namespace {

// Feeds error texts to FileFlow::isRetryableError and compares each verdict with the table. Some
// texts match two rules with opposite verdicts, so the order of the rules is tested along with
// their wording; a text that matches none is not retried.
TEST(IsRetryableError, TheFirstMatchingRuleDecides) {
    struct Case {
        const char* text;
        bool retryable;
        // The number of the rule expected to decide, printed on a mismatch.
        const char* why;
    };
    // Both 503 rows fit the 5xx rule, yet only the busy one is retried, because "timeout" in the
    // other is caught by rule 2 first.
    const Case cases[] = {
        {"API error (HTTP 400): bad item", false, "1: a 4xx answer"},
        {"API error (HTTP 404): connection refused by upstream", false, "1 before 5"},
        {"request failed: Post \"http://t/api/invoices\": Client.Timeout exceeded (timeout)", false, "2: a time-out"},
        {"API error (HTTP 503): gateway timeout", false, "2 before 4: a 5xx that also says timeout"},
        {"request failed: context deadline exceeded", false, "3: deadline exceeded"},
        {"API error (HTTP 500): internal error", true, "4: a 5xx answer"},
        {"API error (HTTP 503): busy", true, "4"},
        {"request failed: Post \"http://t/api/invoices\": connection refused", true, "5"},
        {"request failed: Post \"http://t/api/invoices\": network unreachable", true, "6"},
        {"failed to parse response: unexpected end", false, "none: an unreadable answer"},
        {"failed to create request: parse \"x\": invalid port", false, "none"},
        {"API error (http 500): lower case", false, "the tests are case-sensitive"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FileFlow::isRetryableError(Error(c.text)), c.retryable) << c.text << " (" << c.why << ")";
}

}  // namespace
}  // namespace kvx
