/*
 * Looks for the PIN demand in two forms: as text inside a submission's error, and as decoded
 * fields of an answer body.
 */
#include "terminal/pin_demand.h"

#include "common/text.h"
#include "terminal/records.h"

namespace kvx {

namespace {

constexpr int kPinRequiredCode = 1500;
// The brackets are part of the match, so a bare 1500 elsewhere in the text does not count.
constexpr std::string_view kPinRequiredCodeText = "[1500]";
constexpr std::string_view kPinRequiredMessage = "PIN code is required";

}  // namespace

bool demandsPin(const Error& submissionError) {
    const std::string& text = submissionError.whole();
    return contains(text, kPinRequiredCodeText) || contains(text, kPinRequiredMessage);
}

bool answerDemandsPin(std::string_view body) {
    auto err = decode<ErrorResponse>(body);
    return err && (err->statusCode == kPinRequiredCode || contains(err->message, kPinRequiredMessage));
}

}  // namespace kvx
