/*
 * Runs both PIN checks over tables that set accepted inputs beside near misses; a mismatch prints
 * its input and the loop goes on.
 */
#include "terminal/pin_demand.h"

#include <string>

#include <gtest/gtest.h>

namespace kvx {
namespace {

TEST(PinDemand, SubmissionErrorsThatAskForThePin) {
    // The first row matches by [1500] alone, inside the nested list, the second by the message
    // alone; "code 1500" lacks the brackets and fails.
    const struct {
        std::string text;
        bool demands;
    } cases[] = {
        {"API error (HTTP 400): Invalid - [{ [1500]} {buyerId []}]", true},
        {"API error (HTTP 401): PIN code is required", true},
        {"API error (HTTP 400): pin code is required", false},  // the terminal's wording only
        {"API error (HTTP 400): code 1500", false},
        {"API error (HTTP 500): internal error", false},
    };
    for (const auto& c : cases) EXPECT_EQ(demandsPin(Error(c.text)), c.demands) << c.text;

    // The shown text may be cut short; the whole text decides.
    EXPECT_TRUE(demandsPin(Error("API error (HTTP 401): ...", "API error (HTTP 401): ... PIN code is required",
                                 ErrorKind::Other)));
}

TEST(PinDemand, ErrorAnswersThatAskForThePin) {
    // Either field is enough: 1500 passes with the message "Locked", and the PIN message passes
    // with code 2400, while 1400 with "Locked" has neither.
    const struct {
        std::string body;
        bool demands;
    } cases[] = {
        {R"({"message":"Locked","statusCode":1500})", true},
        {R"({"message":"PIN code is required","statusCode":2400})", true},
        {R"({"message":"Locked","statusCode":1400})", false},
        {R"({"message":"Locked","statusCode":"1500"})", false},  // not an error answer
        {"PIN code is required", false},                          // not JSON
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(answerDemandsPin(c.body), c.demands) << c.body;
}

}  // namespace
}  // namespace kvx
