// The system's event log: a few events an administrator watches for, beside the agent's
// own log. Their texts live in the executable's message table (messages.mc); an event
// carries only its ID and the insertion strings.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace kvx::platform {

enum class EventType { Information, Warning, Error };

/// Stable IDs: the same numbers as in messages.mc and in the operator's guide (docs/messages.md).
enum class EventId : std::uint32_t {
    Started = 1000,              // %1 version, %2 configuration file
    Stopped = 1001,              // %1 version
    StartFailed = 1002,          // %1 reason
    ServiceSettingDiffers = 1003,  // %1 setting, %2 value found, %3 value install sets, %4 command that sets it
    FiledToError = 1100,         // %1 file name, %2 reason
    PinRefused = 1200,           // %1 the terminal's answer
    ReloadFailed = 1300,         // %1 reason
    TerminalUnreachable = 1400,  // %1 minutes, %2 the last failure
    TerminalBack = 1401,         // %1 minutes
    OutageWaitStarted = 1402,    // %1 receipts waiting, %2 why the terminal is not ready
    OutageWaitEnded = 1403,      // %1 how long the wait took
    ReceiptsWaitLong = 1500,     // %1 receipts waiting, %2 the oldest one's arrival, %3 unknown outcomes
    ReceiptsWaitCleared = 1501,  // (none)
    DiskSpaceLow = 1502,         // %1 folder, %2 free bytes, %3 threshold in bytes
    DiskSpaceCleared = 1503,     // %1 folder, %2 free bytes
};

/// Every event, with its type and the number of its insertion strings.
struct EventInfo {
    EventId id;
    EventType type;
    int strings;
};
inline constexpr std::array<EventInfo, 15> kEvents{{
    {EventId::Started, EventType::Information, 2},
    {EventId::Stopped, EventType::Information, 1},
    {EventId::StartFailed, EventType::Error, 1},
    {EventId::ServiceSettingDiffers, EventType::Warning, 4},
    {EventId::FiledToError, EventType::Warning, 2},
    {EventId::PinRefused, EventType::Error, 1},
    {EventId::ReloadFailed, EventType::Warning, 1},
    {EventId::TerminalUnreachable, EventType::Warning, 2},
    {EventId::TerminalBack, EventType::Information, 1},
    {EventId::OutageWaitStarted, EventType::Warning, 2},
    {EventId::OutageWaitEnded, EventType::Information, 1},
    {EventId::ReceiptsWaitLong, EventType::Warning, 3},
    {EventId::ReceiptsWaitCleared, EventType::Information, 0},
    {EventId::DiskSpaceLow, EventType::Warning, 3},
    {EventId::DiskSpaceCleared, EventType::Information, 2},
}};

constexpr EventType eventType(EventId id) {
    for (const EventInfo& e : kEvents)
        if (e.id == id) return e.type;
    return EventType::Information;
}

/// Opens the system's event log for the source (the service's name) that the events are
/// written under. Called once, before the first event; events before it are lost.
void openEventLog(std::string_view source);

/// Writes the event to the system's event log under the opened source, with the
/// UTF-8 strings as its insertion strings. Never fails the caller: a log that is full or
/// a source that was never registered (a console run without install) loses the event.
/// Does nothing where the platform has no such log.
void reportEvent(EventId id, std::initializer_list<std::string_view> strings = {});

}  // namespace kvx::platform
