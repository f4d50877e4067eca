// The texts the agent gives an operator about receipts and about itself, in one table: the
// reasons written into error files (and the filing journal), the lines that say a
// submission's outcome is unknown with each "why", and the operator messages of the log.
// Every call site formats its text from here, so that the texts live in one place; the
// operator's guide (docs/messages.md) explains each of them, and reasons_test.cpp fails
// when the guide lacks one.
//
// Changing a text changes what operators see and search for: the tests that check the
// agent's output check these texts too, and the guide must follow.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kvx {

/// What a text is, for the operator.
enum class ReasonKind {
    ErrorReason,      // the "Reason:" of an .error.txt (and of the filing journal's line)
    // OutcomeUnknown is the outer line and takes a finished why as its second value, so an unknown
    // outcome is formatted in two steps.
    UnknownOutcome,   // "Outcome of the submission of ... unknown" and each of its whys
    OperatorMessage,  // a log line that tells the operator what happened or what to do
};

/// Stable IDs, in the order of the table.
enum class ReasonId : std::size_t {
    // Error reasons
    TerminalNotReady,
    FileNotReady,
    ParseError,
    ApiError,
    // Takes the API's error first and the verdict second, joined by "; ". The compiler checks just
    // the number of values, so a swap would go unnoticed.
    ApiErrorWithVerdict,
    // A suffix, not a whole reason: it begins with a blank and stands in brackets so that it can
    // follow another reason on the same line.
    JournalCheckedNotSigned,
    PinUnlockFailed,
    NotRegularLink,
    NotRegularDirectory,
    NotRegularOther,
    // The values have different units: the file's size in bytes, then the limit in MiB. A limit of
    // 1048576 bytes has to be passed as 1.
    FileTooLarge,
    // Both values are byte counts, not characters: the length of the name, then how many bytes
    // more the records beside it need. In UTF-8 a name with letters outside ASCII has more bytes
    // than letters.
    NameTooLong,
    RecordUnreadable,
    // Takes the invoice after which to look, then the sending time. SentInpGone has them the other
    // way round, with the terminal between them.
    NoCounter,
    // For a receipt known to be signed, so the text forbids dropping it again. SentInpGone is for
    // one whose signing is open, and asks for a look in the journal first.
    SignedInpGone,
    SentInpGone,
    // Two line numbers come first, the line in the file and the sale line, then the field count.
    // The 9 is fixed in the text, so a change to what a sale line needs must change it too.
    InpShortSaleLine,
    // The second and third values stand side by side: the field, then its text already in quotes,
    // as the format adds none.
    InpNotANumber,
    // The bound in the text is 2147483647 hundredths, the top of a signed 32-bit integer. It is
    // written out there, not derived from a constant.
    InpAmountOutOfRange,
    // Differs from InpRefundNoPrefix in the remedy: here the front end's output must be corrected,
    // there a setting in config.ini, after which the same file can be dropped again.
    InpRefundNotANumber,
    InpRefundNoPrefix,
    // Takes the line, the reference as written, the invoice it names and the cause. The receipt
    // itself needs no correction, so the text points to requeue instead of a corrected file.
    InpRefundLookupFailed,
    // Unknown outcomes
    OutcomeUnknown,
    // This and the whys after it are fragments that begin in lower case or with a value and end
    // without a full stop, made to follow the colon of OutcomeUnknown.
    NoNumberKnown,
    JournalUnreadable,
    // Three values for two terminals: the one it was sent to, the one that answers now, and the
    // first again, since its journal is the one to check. Sent to A while B answers, the call
    // passes A, B, A.
    OtherTerminalAnswers,
    // Four values: the terminal, the old prefix, the new prefix, and the terminal again. The text
    // puts "..." after each prefix, so pass the prefix alone, not a whole invoice number.
    NumberingChanged,
    OtherTerminalId,
    SeveralMatches,
    // The three Match texts each name a single invoice and differ in why it cannot simply be given
    // to this receipt. More than one match is for SeveralMatches or UnownedTwins.
    MatchNotedByOlderVersion,
    MatchOnSharedTerminal,
    MatchClaimedMeanwhile,
    TerminalClockBehind,
    JournalReplaced,
    JournalTooLong,
    NoSigningTime,
    // The format puts a literal 1 right after the value, so the value is the part of the number
    // before the counter: "AB-" reads as "AB-1", while a whole number "AB-7" would read as
    // "AB-71".
    NoInvoiceOfNumbering,
    CountRestarted,
    // Three values, with the matches in brackets between two counts: invoices found, the matches,
    // and receipts of this till that can own one. With 3 matches and 2 receipts, at least one
    // invoice must belong to another till.
    UnownedTwins,
    WindowsStillOpen,
    // Operator messages
    PutOff,
    ArchiveFailedAnswerSaved,
    // The answer exists in memory alone here, so it does not outlive the process. That is why this
    // case has a text apart from ArchiveFailedAnswerSaved.
    ArchiveFailedAnswerHeld,
    TakenOutAfterSigning,
    SideRecordsKept,
    SideRecordsNotKept,
    // Takes the file, then its reason. The reason can be a text formatted before; braces inside it
    // stay as they are, since fmt does not read values as formats.
    MovedToError,
    FailedToArchive,
    FailedToMoveToError,
    // The .error.txt is named after the receipt with a longer ending, so a name that fits by
    // itself can still be too long for it.
    NoReasonFile,
    AnswerNotSaved,
    NumbersNotSaved,
    FilingJournalNotWritten,
    NoAnswer,
    CheckingJournal,
    // Takes the prefix as its second value, for the same literal 1 as in NoInvoiceOfNumbering.
    CheckingWholeJournal,
    // Three values: the file, the moment of the decision and the time left until then. The
    // receipts behind it are held up, which sets it apart from LeftToOperator, where they go on.
    WaitingForWindow,
    LeftToOperator,
    FoundInJournal,
    NotInJournal,
    SubmittingAgain,
    ArchivingWithJournalAnswer,
    ArchivingWithSavedAnswer,
    KeepingInProcessing,
    BackThroughInbox,
    CompletedFiling,
    RepairCompleted,
    RepairUndone,
    RepairNotFinished,
    NameTakenInProcessing,
    // The folder stands between the two names: wanted name, folder, name used.
    // NameTakenInProcessing and NameTakenInInbox name the folder in their fixed text and take the
    // two names alone.
    NameTakenInFolder,
    NameTakenInInbox,
    AnotherAgent,
    // A text of its own for when there is no process number to give: the number of values is fixed
    // for each text when compiling, so one cannot be left out.
    AnotherAgentNoPid,
    LockFailed,
    ProcessingDirOnNetwork,
    StopTimedOut,
    // The first field is {:04o}, so it needs an integer: the mode 0644, which is 420 in decimal,
    // prints as 0644. Four is the least width, so file type bits left in the value would add
    // digits in front.
    ConfigReadable,
    LoadFailed,
    ReloadFailed,
    // The new folder from config.ini comes first, the one still in use second. Swapped, the
    // message would send the operator to the wrong folder.
    ProcessingDirKept,
    PinLockout,
    TerminalSilent,
    TerminalAnswersAgain,
    OutageWaitStarted,
    // The text has no unit here, unlike the minutes of TerminalSilent, so the value has to bring
    // its own.
    OutageWaitEnded,
    // Two counts with a time between them: receipts waiting, since when the oldest waits, and
    // unknown outcomes.
    ReceiptsWaitLong,
    ReceiptsWaitCleared,
    DiskSpaceLow,
    DiskSpaceCleared,
    // Four values: the setting, the value found, the value install sets and the command that sets
    // it. The quotes around the setting are in the text; the others are put in bare.
    ServiceSettingDiffers,
    ServiceImagePathQuoted,
    ServiceImagePathNotQuoted,
    // The last ID: a static_assert below the table checks the table's size against it. An ID added
    // behind it must be named there in its place.
    ServiceSettingsUnchecked,
};

// One row of the table. It is an aggregate of constants and views, so the whole table is built
// when compiling and nothing is allocated.
struct Reason {
    // Must equal the row's index in kReasons, as reasonEntry indexes by it without a search.
    ReasonId id;
    std::string_view name;    // the stable ID as text, for test output and searches
    ReasonKind kind;
    // A view of a string literal, which lives as long as the program. A view of a text built at
    // run time could be left dangling.
    std::string_view format;  // an fmt format string, exactly as the text is written
};

// clang-format off
inline constexpr std::array kReasons{
    // ---- Error reasons: the "Reason:" line of <name>.error.txt --------------------------------
    Reason{ReasonId::TerminalNotReady, "terminal-not-ready", ReasonKind::ErrorReason,
           "POS terminal not ready: {}"},
    Reason{ReasonId::FileNotReady, "file-not-ready", ReasonKind::ErrorReason,
           "File not ready after timeout"},
    Reason{ReasonId::ParseError, "parse-error", ReasonKind::ErrorReason,
           "Parse error: {}"},
    Reason{ReasonId::ApiError, "api-error", ReasonKind::ErrorReason,
           "API error: {}"},
    Reason{ReasonId::ApiErrorWithVerdict, "api-error-with-verdict", ReasonKind::ErrorReason,
           "API error: {}; {}"},
    Reason{ReasonId::JournalCheckedNotSigned, "journal-checked-not-signed", ReasonKind::ErrorReason,
           " (the terminal's journal was checked: the invoice was not signed)"},
    Reason{ReasonId::PinUnlockFailed, "pin-unlock-failed", ReasonKind::ErrorReason,
           "PIN unlock failed: {}"},
    Reason{ReasonId::NotRegularLink, "not-regular-link", ReasonKind::ErrorReason,
           "Not a regular file: a link, moved as it is and never followed"},
    Reason{ReasonId::NotRegularDirectory, "not-regular-directory", ReasonKind::ErrorReason,
           "Not a regular file: a directory, moved as it is"},
    Reason{ReasonId::NotRegularOther, "not-regular-other", ReasonKind::ErrorReason,
           "Not a regular file: a FIFO, socket or device, moved as it is and never read"},
    Reason{ReasonId::FileTooLarge, "file-too-large", ReasonKind::ErrorReason,
           "File too large: {} bytes, more than the {} MiB a receipt may have; not read"},
    Reason{ReasonId::NameTooLong, "name-too-long", ReasonKind::ErrorReason,
           "File name too long: {} bytes, and the records the agent writes beside it need {} more, over what a "
           "file name may hold here; rename it and drop it again"},
    Reason{ReasonId::RecordUnreadable, "record-unreadable", ReasonKind::ErrorReason,
           "Submission record unreadable ({}): the invoice may have been signed; look for it in the terminal's "
           "journal before dropping the file again"},
    Reason{ReasonId::NoCounter, "no-counter", ReasonKind::ErrorReason,
           "the terminal's invoice numbers carry no counter, so its journal cannot be searched: look in the "
           "terminal's journal for an invoice of this receipt signed after invoice {} (sent at {}) before "
           "dropping the file again"},
    Reason{ReasonId::SignedInpGone, "signed-inp-gone", ReasonKind::ErrorReason,
           "The terminal signed this receipt as invoice {}, but its INP file is no longer in the processing "
           "directory (taken out while it was processed?); its answer and submission record are kept here: file "
           "the receipt by hand with them, and do not drop it into the inbox again, or it is signed a second time"},
    Reason{ReasonId::SentInpGone, "sent-inp-gone", ReasonKind::ErrorReason,
           "The INP file was taken out of the processing directory after its invoice was sent at {} to terminal "
           "{}; the terminal may have signed it: look in its journal for an invoice of this receipt after invoice "
           "{} before dropping the receipt into the inbox again; the submission record is kept here"},
    // The refusals of the translation, after "Parse error: ": the line as counted after
    // decoding, the field, its text quoted (quotedExcerpt), what is wrong and what to do.
    Reason{ReasonId::InpShortSaleLine, "inp-short-sale-line", ReasonKind::ErrorReason,
           "line {}: sale line {} has {} fields, fewer than the 9 a sale needs; fix the front end's output, then "
           "drop the corrected file into the inbox"},
    Reason{ReasonId::InpNotANumber, "inp-not-a-number", ReasonKind::ErrorReason,
           "line {}: {} {} is not a number (digits, with a point before the decimals); fix the front end's output, "
           "then drop the corrected file into the inbox"},
    Reason{ReasonId::InpAmountOutOfRange, "inp-amount-out-of-range", ReasonKind::ErrorReason,
           "line {}: {} comes to {}, beyond the \u00B121,474,836.47 an amount can hold; fix the front end's output, "
           "then drop the corrected file into the inbox"},
    Reason{ReasonId::InpRefundNotANumber, "inp-refund-not-a-number", ReasonKind::ErrorReason,
           "line {}: refund reference {} is not a whole number, so the invoice it refunds cannot be named; fix the "
           "front end's output, then drop the corrected file into the inbox"},
    Reason{ReasonId::InpRefundNoPrefix, "inp-refund-no-prefix", ReasonKind::ErrorReason,
           "line {}: refund reference {} cannot name the invoice it refunds: InvoiceNumberPrefix is not set in "
           "config.ini; set it, then drop the file into the inbox again"},
    Reason{ReasonId::InpRefundLookupFailed, "inp-refund-lookup-failed", ReasonKind::ErrorReason,
           "line {}: refund reference {} names invoice {}, which the terminal did not give ({}); once the terminal "
           "answers and holds it, 'kvxagent requeue' brings the receipt back"},

    // ---- Unknown outcomes: the line, then why ------------------------------------------------
    Reason{ReasonId::OutcomeUnknown, "outcome-unknown", ReasonKind::UnknownOutcome,
           "Outcome of the submission of {} unknown, the file waits in the processing directory: {}"},
    Reason{ReasonId::NoNumberKnown, "no-number-known", ReasonKind::UnknownOutcome,
           "no invoice number of the terminal was known when it was sent, so the journal cannot be searched; "
           "check the terminal's journal for this receipt"},
    Reason{ReasonId::JournalUnreadable, "journal-unreadable", ReasonKind::UnknownOutcome,
           "the terminal's journal cannot be read: {}"},
    Reason{ReasonId::OtherTerminalAnswers, "other-terminal-answers", ReasonKind::UnknownOutcome,
           "it was sent to {}, and {} answers at the endpoint now; check the journal of {} for this receipt"},
    Reason{ReasonId::NumberingChanged, "numbering-changed", ReasonKind::UnknownOutcome,
           "it was sent to {} when its invoices were numbered {}..., and they are numbered {}... now; check the "
           "journal of {} for this receipt"},
    Reason{ReasonId::OtherTerminalId, "other-terminal-id", ReasonKind::UnknownOutcome,
           "it was sent to terminal {}, and terminal {} answers now"},
    Reason{ReasonId::SeveralMatches, "several-matches", ReasonKind::UnknownOutcome,
           "{} invoices in the terminal's journal match it ({}), and nothing in an invoice tells which one is "
           "this receipt; compare them with the sale"},
    Reason{ReasonId::MatchNotedByOlderVersion, "match-noted-by-older-version", ReasonKind::UnknownOutcome,
           "invoice {} in the terminal's journal matches it, and an earlier version of the agent noted it for a "
           "file it did not name; compare it with the sale"},
    Reason{ReasonId::MatchOnSharedTerminal, "match-on-shared-terminal", ReasonKind::UnknownOutcome,
           "invoice {} in the terminal's journal matches it, but other tills sign on this terminal too, so it "
           "may be theirs; compare it with the sale"},
    Reason{ReasonId::MatchClaimedMeanwhile, "match-claimed-meanwhile", ReasonKind::UnknownOutcome,
           "invoice {} in the terminal's journal matches it, and another file claimed it meanwhile; compare it "
           "with the sale"},
    Reason{ReasonId::TerminalClockBehind, "terminal-clock-behind", ReasonKind::UnknownOutcome,
           "the terminal's clock ({}) has not reached the moment after which it can no longer sign the request; "
           "check the terminal's time"},
    Reason{ReasonId::JournalReplaced, "journal-replaced", ReasonKind::UnknownOutcome,
           "the terminal's journal no longer holds invoice {} as the one known when it was sent (its counter "
           "restarted or its journal was replaced); check the terminal's journal for this receipt"},
    Reason{ReasonId::JournalTooLong, "journal-too-long", ReasonKind::UnknownOutcome,
           "the terminal's journal has more than {} invoices after {}"},
    Reason{ReasonId::NoSigningTime, "no-signing-time", ReasonKind::UnknownOutcome,
           "invoice {} carries no signing time the agent can read"},
    Reason{ReasonId::NoInvoiceOfNumbering, "no-invoice-of-numbering", ReasonKind::UnknownOutcome,
           "no invoice number of the terminal was known when it was sent, and its journal holds no invoice {}1, "
           "so nothing shows how its invoices are numbered; check the terminal's journal for this receipt"},
    Reason{ReasonId::CountRestarted, "count-restarted", ReasonKind::UnknownOutcome,
           "the terminal's invoice counter started again after it was sent, so the numbers searched belong to "
           "other invoices now; check the terminal's journal for this receipt"},
    Reason{ReasonId::UnownedTwins, "unowned-twins", ReasonKind::UnknownOutcome,
           "{} invoices in the terminal's journal match it ({}), more than the {} identical receipts of this till "
           "sent then can own, so another till signs identical sales here; compare them with the sales"},
    Reason{ReasonId::WindowsStillOpen, "windows-still-open", ReasonKind::UnknownOutcome,
           "{} identical receipts are decided together, and the terminal could still sign one of them at the last "
           "look; it is looked at again"},

    // ---- Operator messages: lines of the log -------------------------------------------------
    Reason{ReasonId::PutOff, "put-off", ReasonKind::OperatorMessage,
           "The machine ran short, {} waits in the processing directory and is tried again: {}"},
    Reason{ReasonId::ArchiveFailedAnswerSaved, "archive-failed-answer-saved", ReasonKind::OperatorMessage,
           "Could not archive {}: it waits in the processing directory with its saved answer and is filed at the "
           "next scan"},
    Reason{ReasonId::ArchiveFailedAnswerHeld, "archive-failed-answer-held", ReasonKind::OperatorMessage,
           "Could not archive {}, and its answer could not be saved: the answer is held in memory, the file waits "
           "in the processing directory and its filing is tried again at the next scan"},
    Reason{ReasonId::TakenOutAfterSigning, "taken-out-after-signing", ReasonKind::OperatorMessage,
           "{} was signed as invoice {}, but it was taken out of the processing directory before it could be "
           "archived: put it back there (or into the inbox) to have it filed with its answer; it is not sent "
           "again"},
    Reason{ReasonId::SideRecordsKept, "side-records-kept", ReasonKind::OperatorMessage,
           "Side records of {} kept in {}: {}"},
    Reason{ReasonId::SideRecordsNotKept, "side-records-not-kept", ReasonKind::OperatorMessage,
           "ERROR: Could not keep the side records of {} in the error directory: {}"},
    Reason{ReasonId::MovedToError, "moved-to-error", ReasonKind::OperatorMessage,
           "Moved to error: {} - {}"},
    Reason{ReasonId::FailedToArchive, "failed-to-archive", ReasonKind::OperatorMessage,
           "Failed to archive file: {}"},
    Reason{ReasonId::FailedToMoveToError, "failed-to-move-to-error", ReasonKind::OperatorMessage,
           "Failed to move file to error directory: {}"},
    Reason{ReasonId::NoReasonFile, "no-reason-file", ReasonKind::OperatorMessage,
           "No reason file beside {} in {}: its name would be too long"},
    Reason{ReasonId::AnswerNotSaved, "answer-not-saved", ReasonKind::OperatorMessage,
           "ERROR: Failed to save the answer for {}: {}"},
    Reason{ReasonId::NumbersNotSaved, "numbers-not-saved", ReasonKind::OperatorMessage,
           "ERROR: Failed to save the invoice numbers: {}"},
    Reason{ReasonId::FilingJournalNotWritten, "filing-journal-not-written", ReasonKind::OperatorMessage,
           "ERROR: Failed to write the filing journal: {}"},
    Reason{ReasonId::NoAnswer, "no-answer", ReasonKind::OperatorMessage,
           "No answer for {}: {}"},
    Reason{ReasonId::CheckingJournal, "checking-journal", ReasonKind::OperatorMessage,
           "Checking the terminal's journal for {}: invoices after {}"},
    Reason{ReasonId::CheckingWholeJournal, "checking-whole-journal", ReasonKind::OperatorMessage,
           "Checking the terminal's journal for {}: no invoice number was known when it was sent, so from invoice "
           "{}1 on"},
    Reason{ReasonId::WaitingForWindow, "waiting-for-window", ReasonKind::OperatorMessage,
           "The terminal may still sign {}: its outcome is decided at {} (in {}); the receipts behind it wait with "
           "it"},
    Reason{ReasonId::LeftToOperator, "left-to-operator", ReasonKind::OperatorMessage,
           "{} waits for the operator in the processing directory; the receipts behind it go on"},
    Reason{ReasonId::FoundInJournal, "found-in-journal", ReasonKind::OperatorMessage,
           "Found {} in the terminal's journal: invoice {}"},
    Reason{ReasonId::NotInJournal, "not-in-journal", ReasonKind::OperatorMessage,
           "{} is not in the terminal's journal: the terminal never signed it"},
    Reason{ReasonId::SubmittingAgain, "submitting-again", ReasonKind::OperatorMessage,
           "Submitting {} again: the terminal never signed it"},
    Reason{ReasonId::ArchivingWithJournalAnswer, "archiving-with-journal-answer", ReasonKind::OperatorMessage,
           "Archiving {} with the answer found in the terminal's journal (invoice {})"},
    Reason{ReasonId::ArchivingWithSavedAnswer, "archiving-with-saved-answer", ReasonKind::OperatorMessage,
           "Archiving {} with the answer saved before the interruption (invoice {})"},
    Reason{ReasonId::KeepingInProcessing, "keeping-in-processing", ReasonKind::OperatorMessage,
           "Keeping {} in the processing directory: its submission is settled first"},
    Reason{ReasonId::BackThroughInbox, "back-through-inbox", ReasonKind::OperatorMessage,
           "{} is back: it rejoins its submission record in the processing directory"},
    Reason{ReasonId::CompletedFiling, "completed-filing", ReasonKind::OperatorMessage,
           "Completed the interrupted filing of {} as {}"},
    Reason{ReasonId::RepairCompleted, "repair-completed", ReasonKind::OperatorMessage,
           "Completed the interrupted repair of {}: archived as {} with invoice {}"},
    Reason{ReasonId::RepairUndone, "repair-undone", ReasonKind::OperatorMessage,
           "Undid the interrupted repair of {}: {}"},
    Reason{ReasonId::RepairNotFinished, "repair-not-finished", ReasonKind::OperatorMessage,
           "The interrupted repair of {} is not finished: {}; the next 'kvxagent reconcile --journal --repair' or "
           "start of the agent goes on with it"},
    Reason{ReasonId::NameTakenInProcessing, "name-taken-in-processing", ReasonKind::OperatorMessage,
           "File name {} is taken in the processing directory, processing it as {}"},
    Reason{ReasonId::NameTakenInFolder, "name-taken-in-folder", ReasonKind::OperatorMessage,
           "File name {} is taken in {}, filed as {}"},
    Reason{ReasonId::NameTakenInInbox, "name-taken-in-inbox", ReasonKind::OperatorMessage,
           "Recovered file {} as {}: the name is taken in the inbox"},
    Reason{ReasonId::AnotherAgent, "another-agent", ReasonKind::OperatorMessage,
           "Another agent (process {}) is already working on the processing directory {}; only one agent may "
           "run per folder set: stop it first"},
    Reason{ReasonId::AnotherAgentNoPid, "another-agent-no-pid", ReasonKind::OperatorMessage,
           "Another agent is already working on the processing directory {}; only one agent may run per folder "
           "set: stop it first"},
    Reason{ReasonId::LockFailed, "lock-failed", ReasonKind::OperatorMessage,
           "Failed to take the lock {}: {}; without it nothing keeps a second agent off these folders, so the agent "
           "does not start: remove what is in its place, or make ProcessingDir a folder on this till's own disk "
           "that the agent may write, then start again"},
    Reason{ReasonId::ProcessingDirOnNetwork, "processing-dir-on-network", ReasonKind::OperatorMessage,
           "WARNING: ProcessingDir {} is on a network drive ({}), where its lock may not keep an agent on another "
           "machine off these folders: put the processing directory on this till's own disk"},
    Reason{ReasonId::StopTimedOut, "stop-timed-out", ReasonKind::OperatorMessage,
           "Timeout waiting for processing to complete"},
    Reason{ReasonId::ConfigReadable, "config-readable", ReasonKind::OperatorMessage,
           "Warning: config.ini is readable by other users (mode {:04o}) and holds the bearer token and the PIN; "
           "restrict it with: chmod 600 {}"},
    Reason{ReasonId::LoadFailed, "load-failed", ReasonKind::OperatorMessage,
           "Failed to load configuration: {}"},
    Reason{ReasonId::ReloadFailed, "reload-failed", ReasonKind::OperatorMessage,
           "Failed to reload configuration: {}"},
    Reason{ReasonId::ProcessingDirKept, "processing-dir-kept", ReasonKind::OperatorMessage,
           "ProcessingDir {} in config.ini takes effect at the next start: until then receipts and their submission "
           "records stay in {}"},
    Reason{ReasonId::PinLockout, "pin-lockout", ReasonKind::OperatorMessage,
           "PIN unlock failed earlier today at {} - not retrying until tomorrow to avoid lockout"},
    Reason{ReasonId::TerminalSilent, "terminal-silent", ReasonKind::OperatorMessage,
           "POS terminal has not answered for {} minutes"},
    Reason{ReasonId::TerminalAnswersAgain, "terminal-answers-again", ReasonKind::OperatorMessage,
           "POS terminal answers again after {} minutes"},
    Reason{ReasonId::OutageWaitStarted, "outage-wait-started", ReasonKind::OperatorMessage,
           "POS terminal is not ready, {} receipts wait for it in their order: {}"},
    Reason{ReasonId::OutageWaitEnded, "outage-wait-ended", ReasonKind::OperatorMessage,
           "POS terminal is ready again after {}: the receipts that waited go on in their order"},
    Reason{ReasonId::ReceiptsWaitLong, "receipts-wait-long", ReasonKind::OperatorMessage,
           "WARNING: {} receipts wait to be filed, the oldest since {}; {} outcomes are unknown and wait for the "
           "operator"},
    Reason{ReasonId::ReceiptsWaitCleared, "receipts-wait-cleared", ReasonKind::OperatorMessage,
           "No receipt waits longer than {} seconds any more, and no outcome is unknown"},
    Reason{ReasonId::DiskSpaceLow, "disk-space-low", ReasonKind::OperatorMessage,
           "WARNING: Free space for {} is {} bytes, below {} bytes"},
    Reason{ReasonId::DiskSpaceCleared, "disk-space-cleared", ReasonKind::OperatorMessage,
           "Free space for {} is {} bytes again"},
    Reason{ReasonId::ServiceSettingDiffers, "service-setting-differs", ReasonKind::OperatorMessage,
           "WARNING: The service's setting \"{}\" is not what the install command sets (found: {}; install sets: {}); "
           "to set it, run in an administrator's console: {}"},
    Reason{ReasonId::ServiceImagePathQuoted, "service-image-path-quoted", ReasonKind::OperatorMessage,
           "Added the missing quotes to the service's image path, which has a space in it: it is now {}"},
    Reason{ReasonId::ServiceImagePathNotQuoted, "service-image-path-not-quoted", ReasonKind::OperatorMessage,
           "Could not add the missing quotes to the service's image path: {}"},
    Reason{ReasonId::ServiceSettingsUnchecked, "service-settings-unchecked", ReasonKind::OperatorMessage,
           "Could not check the service's settings: {}"},
};
// clang-format on

namespace reasons_detail {

// Compares each row's ID with its index: TerminalNotReady is 0 and must come first, FileNotReady
// is 1 and must come second. A row doubled, swapped or left out before the end puts an ID off its
// index, and the result is false.
constexpr bool inIdOrder() {
    for (std::size_t i = 0; i < kReasons.size(); ++i)
        if (static_cast<std::size_t>(kReasons[i].id) != i) return false;
    return true;
}

/// The number of replacement fields ("{}", "{:04o}") of a format; "{{" is a literal brace.
constexpr std::size_t placeholders(std::string_view format) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '{') continue;
        // Steps over both braces of "{{", or the second one would be counted as a field: "{{}} {}"
        // gives 1. The length test comes first so that a brace at the very end does not read past
        // the view.
        if (i + 1 < format.size() && format[i + 1] == '{') {
            ++i;
            continue;
        }
        // Counts fields, not distinct values: "{0} {0}" would give 2 though fmt needs one value
        // for it, so the texts keep to fields without an index.
        ++n;
    }
    return n;
}

}  // namespace reasons_detail

static_assert(reasons_detail::inIdOrder(), "kReasons lists every ReasonId once, in the enum's order");
// Catches a table cut short at its end, which inIdOrder cannot see, because the rows that remain
// still sit at their own index. The array's size is deduced from the rows listed.
static_assert(static_cast<std::size_t>(ReasonId::ServiceSettingsUnchecked) + 1 == kReasons.size(),
              "every ReasonId has its entry");

// Indexes straight by ID, which relies on the two assertions above. There is no bounds check, so
// the ID has to be an enumerator, not a cast number. The reference is to a constant of static
// storage and stays valid.
constexpr const Reason& reasonEntry(ReasonId id) { return kReasons[static_cast<std::size_t>(id)]; }

/// The fixed text before the first replacement field (all of it for a text without one).
constexpr std::string_view reasonPrefix(ReasonId id) {
    const std::string_view f = reasonEntry(id).format;
    // Without a field, find returns npos and substr gives the whole text. ParseError gives "Parse
    // error: "; a text that begins with a field, such as NotInJournal, gives an empty prefix,
    // which would match any line in a search. A "{{" would end the prefix too, but no text in the
    // table holds one.
    return f.substr(0, f.find('{'));
}

/// The text of `Id` with the values put in; the number of values is checked when compiling.
template <ReasonId Id, class... Args>
std::string reasonText(const Args&... args) {
    // Id is a template parameter so that the format is a constant here. ApiErrorWithVerdict has 2
    // fields, so a call with one value does not compile. The order and meaning of the values are
    // not checked.
    static_assert(reasons_detail::placeholders(reasonEntry(Id).format) == sizeof...(Args),
                  "the number of values differs from the text's replacement fields");
    // fmt::runtime turns off fmt's own check when compiling, so a value whose type does not suit
    // its field, such as a string for {:04o}, throws fmt::format_error at run time.
    return fmt::format(fmt::runtime(reasonEntry(Id).format), args...);
}

}  // namespace kvx
