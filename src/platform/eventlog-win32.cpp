#include "platform/eventlog.h"

#include <atomic>
#include <string>
#include <vector>

#include "platform/win32-internal.h"

namespace kvx::platform {

namespace {

// Kept for the life of the process and never closed: events come from several threads,
// any of which may be using the handle.
std::atomic<HANDLE> gSource{nullptr};

WORD win32Type(EventType type) {
    switch (type) {
    case EventType::Error: return EVENTLOG_ERROR_TYPE;
    case EventType::Warning: return EVENTLOG_WARNING_TYPE;
    case EventType::Information: break;
    }
    return EVENTLOG_INFORMATION_TYPE;
}

// An insertion string may hold at most 31,839 characters.
constexpr std::size_t kMaxString = 31839;

}  // namespace

void openEventLog(std::string_view source) {
    HANDLE handle = ::RegisterEventSourceW(nullptr, win32::widen(source).c_str());
    if (!handle) return;
    HANDLE none = nullptr;
    if (!gSource.compare_exchange_strong(none, handle)) ::DeregisterEventSource(handle);
}

void reportEvent(EventId id, std::initializer_list<std::string_view> strings) {
    const HANDLE handle = gSource.load();
    if (!handle) return;
    std::vector<std::wstring> wide;
    wide.reserve(strings.size());
    for (std::string_view s : strings) {
        std::wstring w = win32::widen(s);
        if (w.size() > kMaxString) w.resize(kMaxString);
        wide.push_back(std::move(w));
    }
    std::vector<LPCWSTR> pointers;
    for (const std::wstring& w : wide) pointers.push_back(w.c_str());
    // A full log or a missing source is not the caller's failure: the event is lost.
    (void)::ReportEventW(handle, win32Type(eventType(id)), 0, static_cast<DWORD>(id), nullptr,
                         static_cast<WORD>(pointers.size()), 0, pointers.empty() ? nullptr : pointers.data(),
                         nullptr);
}

}  // namespace kvx::platform
