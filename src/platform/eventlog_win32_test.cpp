// The message table of kvxagent.exe: every event ID resolves to its text, with its
// insertion strings in place. The executable is named by KVX_AGENT_EXE (set by
// scripts/test-windows.sh); without it there is nothing to look at.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/eventlog.h"
#include "platform/win32-internal.h"

namespace kvx::platform {
namespace {

std::wstring formatEvent(HMODULE module, EventId id, int strings) {
    // The insertions the event viewer would fill in: "<1>", "<2>"...
    std::wstring inserts[9];
    DWORD_PTR args[9] = {};
    for (int i = 0; i < strings && i < 9; ++i) {
        inserts[i] = L"<" + std::to_wstring(i + 1) + L">";
        args[i] = reinterpret_cast<DWORD_PTR>(inserts[i].c_str());
    }
    wchar_t* buf = nullptr;
    DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                               module, static_cast<DWORD>(id), 0, reinterpret_cast<wchar_t*>(&buf), 0,
                               reinterpret_cast<va_list*>(args));
    if (n == 0) return {};
    std::wstring text(buf, n);
    ::LocalFree(buf);
    return text;
}

TEST(EventMessages, EveryEventResolvesInTheAgentsMessageTable) {
    const char* exe = std::getenv("KVX_AGENT_EXE");
    if (!exe || !*exe) GTEST_SKIP() << "KVX_AGENT_EXE names no kvxagent.exe";
    HMODULE module = ::LoadLibraryExW(win32::widen(exe).c_str(), nullptr,
                                      LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module, nullptr) << exe << ": " << win32::errorText(::GetLastError());
    for (const EventInfo& event : kEvents) {
        const std::wstring text = formatEvent(module, event.id, event.strings);
        const auto id = static_cast<DWORD>(event.id);
        EXPECT_FALSE(text.empty()) << "event " << id << ": " << win32::errorText(::GetLastError());
        for (int i = 1; i <= event.strings; ++i)
            EXPECT_NE(text.find(L"<" + std::to_wstring(i) + L">"), std::wstring::npos)
                << "event " << id << " lacks %" << i << ": " << win32::narrow(text);
        EXPECT_EQ(text.find(L"%"), std::wstring::npos) << "event " << id << ": " << win32::narrow(text);
    }
    ::FreeLibrary(module);
}

TEST(EventMessages, IdsAreDistinct) {
    for (std::size_t i = 0; i < kEvents.size(); ++i)
        for (std::size_t j = i + 1; j < kEvents.size(); ++j) EXPECT_NE(kEvents[i].id, kEvents[j].id);
}

TEST(EventMessages, AnEventWithoutARegisteredSourceIsLostQuietly) {
    // No source opened for it, or one that was never installed: neither fails the caller.
    reportEvent(EventId::Stopped, {"1.0"});
    openEventLog("KvxTestSourceThatIsNotInstalled");
    reportEvent(EventId::FiledToError, {"name.INP", "reason"});
    SUCCEED();
}

}  // namespace
}  // namespace kvx::platform
