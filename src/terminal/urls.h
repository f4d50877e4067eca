// The terminal's base URLs, derived from the one configured invoice endpoint, and the
// masked form in which the bearer token may be shown.
#pragma once

#include <string>
#include <string_view>

namespace kvx {

/// The endpoint up to its first "/api/" (readiness check, PIN unlock); the whole endpoint
/// when it has no "/api/" or has it at the very start.
std::string cutBaseUrl(std::string_view endpoint);

/// The endpoint without a final "/api/invoices" (invoice lookup, terminal queries); the
/// whole endpoint when it does not end in exactly that text.
std::string trimmedBaseUrl(std::string_view endpoint);

/// First ten characters, "...", last four; "..." alone for fourteen characters or fewer.
/// Counts UTF-8 characters (a stray byte counts as one), so a character is never split.
std::string maskToken(std::string_view token);

}  // namespace kvx
