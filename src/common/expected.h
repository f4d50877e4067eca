// Failures as values: every fallible operation returns Expected<T>, whose error
// carries the text that callers log, file and test for substrings.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kvx {

/// What kind of failure an error is, for the few callers that must react to it
/// (a missing config.ini, a lost claim, a taken name, a stop of the agent).
/// NotSent: a request failed before any of it left (nothing can have reached the peer).
/// Uncertain: a submission may have reached the terminal, its outcome is unknown.
/// Transient: the machine ran short (descriptors, memory, disk); trying later may work.
/// Gone: something the agent recorded is no longer there as it was (the terminal's journal
/// no longer holds a recorded invoice: its numbering restarted or the journal was replaced).
/// Unavailable: what another party must give could not be had now (the terminal did not give
/// the invoice a refund names); the same work may succeed later. Inconsistent: what was read
/// contradicts itself (a journal whose times go back as its counter grows).
enum class ErrorKind { Other, NotFound, Exists, Cancelled, NotSent, Uncertain, Transient, Gone, Unavailable, Inconsistent };

/// An error: a text as the step that failed words it, plus its kind.
class Error {
public:
    Error() = default;
    explicit Error(std::string text, ErrorKind kind = ErrorKind::Other)
        : text_(std::move(text)), kind_(kind) {}

    /// An error whose shown text is shortened: `whole` is the same text uncut.
    Error(std::string text, std::string whole, ErrorKind kind)
        : text_(std::move(text)), whole_(std::move(whole)), kind_(kind) {}

    /// The text to show (log lines, reason files, status).
    const std::string& text() const { return text_; }
    /// The text uncut, for decisions that look for marks in it (retry, PIN).
    const std::string& whole() const { return whole_.empty() ? text_ : whole_; }
    ErrorKind kind() const { return kind_; }

    /// The same error behind a step's prefix ("request failed: " + text); the kind is kept.
    Error wrap(std::string_view prefix) const {
        if (whole_.empty()) return Error(std::string(prefix) + text_, kind_);
        return Error(std::string(prefix) + text_, std::string(prefix) + whole_, kind_);
    }

private:
    std::string text_;
    std::string whole_;  // empty when it equals text_
    ErrorKind kind_ = ErrorKind::Other;
};

/// Either a value or an Error.
template <class T>
class [[nodiscard]] Expected {
public:
    Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Expected(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

/// Success without a value, or an Error.
template <>
class [[nodiscard]] Expected<void> {
public:
    Expected() = default;
    Expected(Error error) : err_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return err_; }

private:
    Error err_;
    bool failed_ = false;
};

}  // namespace kvx
