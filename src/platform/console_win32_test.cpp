// Console text and the command line on Windows: UTF-8 in and out, whatever the code pages.
#include "platform/console.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/fs.h"

namespace kvx::platform {
namespace {

std::wstring wide(const std::string& s) {
    int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

// Runs `write` with standard output sent into a pipe and returns the bytes that arrived.
template <class F>
std::string captureStdout(F write) {
    HANDLE readEnd, writeEnd;
    EXPECT_TRUE(::CreatePipe(&readEnd, &writeEnd, nullptr, 1 << 16));
    HANDLE saved = ::GetStdHandle(STD_OUTPUT_HANDLE);
    ::SetStdHandle(STD_OUTPUT_HANDLE, writeEnd);
    write();
    ::SetStdHandle(STD_OUTPUT_HANDLE, saved);
    ::CloseHandle(writeEnd);
    std::string out;
    char buf[4096];
    DWORD n;
    while (::ReadFile(readEnd, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
    ::CloseHandle(readEnd);
    return out;
}

TEST(Win32Console, RedirectedOutputGetsTheUtf8BytesUnchanged) {
    const std::string text = "✅ Connection successful: Račun Ђ €\n";
    initConsole();
    EXPECT_EQ(captureStdout([&] { writeStdout(text); }), text);
}

// The child half of the next test (disabled, so that only the child runs it): writes the
// arguments it was given, one a line.
TEST(Win32CommandLine, DISABLED_ChildWritesItsArguments) {
    const char* out = std::getenv("KVX_ARGS_OUT");
    if (!out) GTEST_SKIP() << "only run as the child of ArgumentsArriveAsUtf8";
    std::string text;
    // The command line still holds the gtest flags; the test expects them.
    for (const auto& a : commandLineArgs(0, nullptr)) text += a + "\n";
    ASSERT_TRUE(writeFile(out, text));
}

TEST(Win32CommandLine, ArgumentsArriveAsUtf8) {
    auto exe = executablePath();
    ASSERT_TRUE(exe);
    wchar_t tmp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, tmp);
    char base[MAX_PATH * 3];
    ::WideCharToMultiByte(CP_UTF8, 0, tmp, -1, base, sizeof base, nullptr, nullptr);
    const std::string outFile = joinPath(base, "kvx-args-" + std::to_string(::GetCurrentProcessId()) + ".txt");
    ::SetEnvironmentVariableW(L"KVX_ARGS_OUT", wide(outFile).c_str());

    std::wstring command = L"\"" + wide(*exe) +
                           L"\" --gtest_filter=Win32CommandLine.DISABLED_ChildWritesItsArguments --gtest_also_run_disabled_tests status Čšž \"a b\" Ђорђе";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    ::SetEnvironmentVariableW(L"KVX_ARGS_OUT", nullptr);

    auto text = readFile(outFile);
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_EQ(*text,
              "--gtest_filter=Win32CommandLine.DISABLED_ChildWritesItsArguments\n--gtest_also_run_disabled_tests\n"
              "status\nČšž\na b\nЂорђе\n");
    (void)removeFile(outFile);
}

}  // namespace
}  // namespace kvx::platform
