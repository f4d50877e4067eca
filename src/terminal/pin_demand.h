// Whether the terminal refuses work until its security element is unlocked with the PIN:
// its status code 1500, or its message "PIN code is required".
#pragma once

#include <string_view>

#include "common/expected.h"

namespace kvx {

/// True when a failed submission's error (its whole text, as the submission words the
/// terminal's answer: "... [1500] ...") says that the terminal wants the PIN first.
bool demandsPin(const Error& submissionError);

/// True when an error answer's body says that the terminal wants the PIN first; false for
/// a body that is no error answer.
bool answerDemandsPin(std::string_view body);

}  // namespace kvx
