#include "terminal/pin_demand.h"

#include "terminal/records.h"

namespace kvx {

namespace {

constexpr int kPinRequiredCode = 1500;
constexpr std::string_view kPinRequiredCodeText = "[1500]";
constexpr std::string_view kPinRequiredMessage = "PIN code is required";

}  // namespace

bool demandsPin(const Error& submissionError) {
    const std::string& text = submissionError.whole();
    return text.find(kPinRequiredCodeText) != std::string::npos ||
           text.find(kPinRequiredMessage) != std::string::npos;
}

bool answerDemandsPin(std::string_view body) {
    auto err = decode<ErrorResponse>(body);
    return err && (err->statusCode == kPinRequiredCode || err->message.find(kPinRequiredMessage) != std::string::npos);
}

}  // namespace kvx
