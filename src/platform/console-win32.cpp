// Console output on Windows. A real console gets UTF-16 through WriteConsoleW, which shows
// check marks and Cyrillic whatever the console's code page; redirected output (a file, a
// pipe) gets the UTF-8 bytes unchanged.
#include "platform/console.h"

#include "platform/win32-internal.h"

#include <shellapi.h>

namespace kvx::platform {

namespace {

void writeTo(DWORD which, std::string_view text) {
    HANDLE h = ::GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE || text.empty()) return;
    DWORD mode = 0;
    if (::GetConsoleMode(h, &mode)) {
        std::wstring wide = win32::widen(text);
        std::wstring_view rest = wide;
        while (!rest.empty()) {
            DWORD done = 0;
            if (!::WriteConsoleW(h, rest.data(), static_cast<DWORD>(rest.size()), &done, nullptr) || done == 0)
                return;
            rest.remove_prefix(done);
        }
        return;
    }
    while (!text.empty()) {
        DWORD done = 0;
        if (!::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &done, nullptr) || done == 0) return;
        text.remove_prefix(done);
    }
}

}  // namespace

void initConsole() {
    // For anything that still writes through the C runtime or reads the code page.
    ::SetConsoleOutputCP(CP_UTF8);
}

void writeStdout(std::string_view text) { writeTo(STD_OUTPUT_HANDLE, text); }
void writeStderr(std::string_view text) { writeTo(STD_ERROR_HANDLE, text); }

std::vector<std::string> commandLineArgs(int argc, char** argv) {
    // argv holds the arguments in the ANSI code page, where "Č" may not exist; the UTF-16
    // command line has them as typed.
    int n = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
    if (!wide) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
    std::vector<std::string> args;
    for (int i = 1; i < n; ++i) args.push_back(win32::narrow(wide[i]));
    ::LocalFree(wide);
    return args;
}

}  // namespace kvx::platform
