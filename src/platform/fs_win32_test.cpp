// What only the Windows file layer has to get right: UTF-8 names outside the ANSI code
// page, the system's wording of errors, its sharing rules and its own name matching.
#include "platform/fs.h"
#include "platform/fs-win32.h"

#include <gtest/gtest.h>

#include <cstring>

#include <windows.h>

#include <sddl.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace kvx::platform {
namespace {

// The first call, given no buffer, only returns the length in UTF-16 units, and the second fills a
// string of that size. The byte count is passed explicitly, so no terminator is counted: "Č" is
// two bytes and gives one unit, and an empty string gives an empty result.
std::wstring wide(const std::string& s) {
    int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

// A fresh directory under the temp directory whose name has spaces and letters that the
// Western code pages lack.
class Win32TempDir {
public:
    Win32TempDir() {
        wchar_t tmp[MAX_PATH];
        ::GetTempPathW(MAX_PATH, tmp);
        // A UTF-16 unit takes at most three bytes in UTF-8, so this holds whatever fits in tmp.
        // The length of -1 below has the terminator converted too, which makes base a C string.
        char base[MAX_PATH * 3];
        ::WideCharToMultiByte(CP_UTF8, 0, tmp, -1, base, sizeof base, nullptr, nullptr);
        std::random_device rd;
        // The random number keeps apart the directories of tests, and of loop passes, that run one
        // after another or at the same time.
        path_ = joinPath(base, "kvx fs Čekaonica Šifra " + std::to_string(rd()));
        EXPECT_TRUE(createDirs(path_));
    }
    // Cleans up with direct system calls and ignores their results. A file still open without
    // delete sharing would stay behind and keep its directory, so the tests close their handles
    // and streams before this object goes out of scope.
    ~Win32TempDir() { removeTree(wide(path_)); }
    const std::string& str() const { return path_; }
    std::string operator/(std::string_view name) const { return joinPath(path_, name); }

private:
    // Works depth first, because RemoveDirectoryW removes only an empty directory.
    static void removeTree(const std::wstring& dir) {
        WIN32_FIND_DATAW f;
        HANDLE h = ::FindFirstFileW((dir + L"\\*").c_str(), &f);
        if (h != INVALID_HANDLE_VALUE) {
            do {
                std::wstring name = f.cFileName;
                // Without this the recursion would enter the same directory again or climb into
                // its parent. In a do-while loop, continue goes to the FindNextFileW condition, so
                // the search still advances.
                if (name == L"." || name == L"..") continue;
                std::wstring p = dir + L"\\" + name;
                // Files get normal attributes before the delete, since DeleteFileW refuses a
                // read-only one.
                if (f.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) removeTree(p);
                else {
                    ::SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_NORMAL);
                    ::DeleteFileW(p.c_str());
                }
            } while (::FindNextFileW(h, &f));
            ::FindClose(h);
        }
        ::RemoveDirectoryW(dir.c_str());
    }
    std::string path_;
};

TEST(Win32Fs, NamesOutsideTheAnsiCodePageWorkEverywhere) {
    Win32TempDir d;
    const std::string inbox = d / "Ulazni Čšž";
    // Two levels in one name, with a forward slash between them: createDirs has to make the parent
    // as well.
    const std::string processing = d / "Obrada Š/2024-01-31";
    ASSERT_TRUE(createDirs(inbox));
    ASSERT_TRUE(createDirs(processing));
    const std::string inp = joinPath(inbox, "Račun Čć 1.inp");
    ASSERT_TRUE(writeFile(inp, "S,1,Mleko"));
    EXPECT_TRUE(exists(inp));

    // The name shows up byte for byte as UTF-8, and the system sees the same name.
    auto listed = listDir(inbox, "*.inp");
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_EQ(*listed, std::vector<std::string>{"Račun Čć 1.inp"});
    // Asks the system directly, through this file's own conversion, so a wrong conversion inside
    // the layer cannot hide by being wrong the same way on writing and reading.
    EXPECT_NE(::GetFileAttributesW(wide(inp).c_str()), INVALID_FILE_ATTRIBUTES);

    auto info = stat(inp);
    ASSERT_TRUE(info) << info.error().text();
    // "S,1,Mleko" is nine bytes: two, two and five.
    EXPECT_EQ(info->size, 9);
    EXPECT_TRUE(canOpenReadWrite(inp));

    const std::string claimed = joinPath(processing, "Račun Čć 1.inp");
    ASSERT_TRUE(renameNoReplace(inp, claimed));
    auto read = readFile(claimed);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, "S,1,Mleko");

    ASSERT_TRUE(writeFileAtomic(d / "stanje Ž.json", "{}"));
    ASSERT_TRUE(writeNewFile(claimed + ".error.txt", "razlog"));
    auto appended = openAppend(d / "dnevnik Č.log");
    ASSERT_TRUE(appended) << appended.error().text();
    std::fputs("red\n", *appended);
    // The text may still sit in the stream's buffer, so the stream is closed before the file is
    // read back.
    std::fclose(*appended);
    EXPECT_EQ(*readFile(d / "dnevnik Č.log"), "red\n");
    ASSERT_TRUE(removeFile(claimed));
    EXPECT_FALSE(exists(claimed));
}

// The system's own text for an error code, as this system words it (wine's differ).
std::string systemText(DWORD code) {
    wchar_t* buf = nullptr;
    // With ALLOCATE_BUFFER the function stores the address of a buffer it allocates, hence the
    // cast of &buf and the LocalFree after the text is copied. IGNORE_INSERTS leaves placeholders
    // such as %1 alone, as no arguments are passed for them.
    DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                               nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                               reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::wstring text(buf, n);
    ::LocalFree(buf);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
    char out[1024];
    int len = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out, sizeof out, nullptr, nullptr);
    return std::string(out, static_cast<size_t>(len));
}

TEST(Win32Fs, ErrorsUseTheSystemWording) {
    Win32TempDir d;
    const std::string missing = d / "config.ini";
    const std::string noFile = systemText(ERROR_FILE_NOT_FOUND), noPath = systemText(ERROR_PATH_NOT_FOUND);
    // An empty text would reduce the expected messages to the operation and the path, and the
    // comparison would no longer check the system's wording.
    ASSERT_FALSE(noFile.empty());
    struct Case {
        Error error;
        std::string text;
        ErrorKind kind;
    };
    // Each call has to fail, as error() is taken from it at once. A missing file in an existing
    // directory gives the file-not-found text, while a missing directory on the way gives the
    // path-not-found text; both map to NotFound.
    const Case cases[] = {
        {readFile(missing).error(), "open " + missing + ": " + noFile,
         ErrorKind::NotFound},
        {stat(missing).error(), "stat " + missing + ": " + noFile,
         ErrorKind::NotFound},
        {listDir(d / "nope", "*.inp").error(),
         "open " + (d / "nope") + ": " + noPath, ErrorKind::NotFound},
        {writeFile(d / "no\\x", "x").error(),
         "open " + (d / "no\\x") + ": " + noPath, ErrorKind::NotFound},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.text(), c.text);
        EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    }
}

TEST(Win32Fs, ListingIgnoresTheSystemsLooseWildcards) {
    // The system's own "*.inp" would also match "x.inpx" and names in other letter case.
    Win32TempDir d;
    for (const char* n : {"a.inp", "b.inpx", "c.INP", "d.Inp", "long name with spaces.inp", "e.inp.txt"})
        ASSERT_TRUE(writeFile(d / n, "x"));
    auto r = listDir(d.str(), "*.inp");
    ASSERT_TRUE(r) << r.error().text();
    // The comparison covers the order too. The extra parentheses keep the preprocessor from
    // splitting the macro's arguments at the comma inside the braces.
    EXPECT_EQ(*r, (std::vector<std::string>{"a.inp", "long name with spaces.inp"}));
}

TEST(Win32Fs, FileHeldByAWriterCannotBeOpenedForReadAndWrite) {
    // The front end still has the file open and writes it line by line, sharing it as it
    // likes: however it shares it, the file is not ready until the writer closes it.
    for (DWORD share : {DWORD(FILE_SHARE_READ), DWORD(FILE_SHARE_READ | FILE_SHARE_WRITE),
                        DWORD(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)}) {
        // A fresh directory for each share mode, because CREATE_NEW fails when the file already
        // exists.
        Win32TempDir d;
        const std::string p = d / "R1.INP";
        HANDLE writer = ::CreateFileW(wide(p).c_str(), GENERIC_WRITE, share, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(writer, INVALID_HANDLE_VALUE);
        for (const char* line : {"S;F1;1.00;1;;;2;;\r\n", "S;F2;2.00;1;;;2;;\r\n", "T;0\r\n"}) {
            DWORD wrote = 0;
            ASSERT_TRUE(::WriteFile(writer, line, static_cast<DWORD>(std::strlen(line)), &wrote, nullptr));
            // When the writer shares both reading and writing, its handle alone would not stop a
            // second open. The refusal then has to come from the check's own open, which must not
            // share writing with the handle that already has it.
            EXPECT_FALSE(canOpenReadWrite(p)) << "share " << share;
        }
        ::CloseHandle(writer);
        EXPECT_TRUE(canOpenReadWrite(p)) << "share " << share;
    }
}

TEST(Win32Fs, EntryKindsAndNameLength) {
    Win32TempDir d;
    ASSERT_TRUE(writeFile(d / "R1.INP", "x"));
    // The directory has a name like a data file's, so the kind cannot be told from the name.
    ASSERT_TRUE(createDirs(d / "DIR.INP"));
    EXPECT_EQ(entryKind(d / "R1.INP").value(), EntryKind::Regular);
    EXPECT_EQ(entryKind(d / "DIR.INP").value(), EntryKind::Directory);
    EXPECT_EQ(entryKind(d / "GONE.INP").error().kind(), ErrorKind::NotFound);
    // Windows counts a name's length in UTF-16 units, not in bytes.
    EXPECT_TRUE(nameFits(std::string(255, 'a')));
    EXPECT_FALSE(nameFits(std::string(256, 'a')));
    // Ends up 510 bytes long but 255 units, so a limit counted in bytes would reject it.
    std::string wide255;
    for (int i = 0; i < 255; ++i) wide255 += "\xc4\x8d";  // U+010D: two bytes, one unit
    EXPECT_TRUE(nameFits(wide255));
}

TEST(Win32Fs, AtomicReplaceWithAReaderHoldingTheFileLeavesOneWholeFile) {
    Win32TempDir d;
    const std::string p = d / "status.json";
    ASSERT_TRUE(writeFileAtomic(p, "one"));
    // A monitoring tool reads status.json, sharing it as readers do. Whether the system lets
    // the replacement through then depends on its version; either way exactly one whole
    // version of the file is left, and no temporary file.
    HANDLE reader = ::CreateFileW(wide(p).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    auto r = writeFileAtomic(p, "two");
    ::CloseHandle(reader);
    // The result decides which content is expected: the new one after success, the untouched old
    // one after failure.
    EXPECT_EQ(*readFile(p), r ? "two" : "one");
    if (!r) {
        // rfind with position 0 matches only at the start, so this is a prefix test: the one
        // failure accepted is that of the rename step.
        EXPECT_EQ(r.error().text().rfind("rename ", 0), 0u) << r.error().text();
    }
    // The pattern "*" would also list a leftover temporary file.
    auto left = listDir(d.str(), "*");
    ASSERT_TRUE(left);
    EXPECT_EQ(*left, std::vector<std::string>{"status.json"});
    // With the reader closed the replacement has to succeed, whatever happened to the first
    // attempt.
    ASSERT_TRUE(writeFileAtomic(p, "three"));
    EXPECT_EQ(*readFile(p), "three");
}

TEST(Win32Fs, AppendsFromTwoStreamsLandAtTheEnd) {
    Win32TempDir d;
    const std::string p = d / "agent.log";
    auto a = openAppend(p);
    auto b = openAppend(p);
    ASSERT_TRUE(a && b);
    std::fputs("one\n", *a);
    std::fflush(*a);
    std::fputs("two\n", *b);
    std::fflush(*b);
    // The first stream last wrote up to offset 4. If it went on from there, "three" would
    // overwrite "two"; it has to land at the end of the file as it is now, offset 8. The flushes
    // above fix the order in which the two buffers reach the file.
    std::fputs("three\n", *a);
    std::fclose(*a);
    std::fclose(*b);
    EXPECT_EQ(*readFile(p), "one\ntwo\nthree\n");
}

TEST(Win32Fs, ExecutablePathIsAbsolute) {
    auto p = executablePath();
    ASSERT_TRUE(p) << p.error().text();
    // Guards the index below; the shortest absolute path with a drive, such as "C:\", has three
    // characters.
    ASSERT_GE(p->size(), 3u);
    EXPECT_EQ((*p)[1], ':') << *p;
    EXPECT_EQ(joinPath(dirName(*p), baseName(*p)), *p);
}

// Names that differ only in case are one name here, letters outside ASCII included, and
// either separator may be written.
TEST(Win32Fs, ComparablePathIgnoresCaseAndSeparatorSpelling) {
    struct Case {
        std::string path, want;
    };
    // A ".." removes the element before it, so Archive\..\Inbox becomes inbox, but it cannot climb
    // above the root. A closing separator is dropped except after a bare drive, and the double
    // backslash that starts a server path stays while one inside a path shrinks to one.
    const Case cases[] = {
        {"C:\\TELLMAR\\Inbox", "c:\\tellmar\\inbox"},
        {"c:/Tellmar/INBOX/", "c:\\tellmar\\inbox"},
        {"C:\\TELLMAR\\Archive\\..\\Inbox\\.", "c:\\tellmar\\inbox"},
        {"C:\\TELLMAR\\\\Inbox", "c:\\tellmar\\inbox"},
        {"C:\\", "c:\\"},
        {"C:/", "c:\\"},
        {"C:\\..", "c:\\"},
        {"C:\\Čekaonica\\ŠIFRA Ž", "c:\\čekaonica\\šifra ž"},
        {"\\\\Server\\Share\\Inbox\\", "\\\\server\\share\\inbox"},
    };
    for (const auto& c : cases) EXPECT_EQ(comparablePath(c.path), c.want) << c.path;
}

TEST(Win32Fs, ElementsBelowARootInAnyCase) {
    using Names = std::vector<std::string>;
    struct Case {
        std::string root, path;
        // An empty list means the path is the root itself; nullopt means it does not lie below the
        // root at all.
        std::optional<Names> want;
    };
    // Whole elements are compared, not characters: "C:\Arch" is a prefix of "C:\Archive" as text
    // but not its parent. The elements come back in lower case, "In" as "in".
    const Case cases[] = {
        {"C:\\ARCHIVE", "c:/archive", Names{}},
        {"C:\\Archive", "c:/archive/2025-03-07/In", Names{"2025-03-07", "in"}},
        {"C:\\", "C:\\Archive", Names{"archive"}},
        {"C:/", "C:\\Archive\\X", Names{"archive", "x"}},
        {"C:\\Arch", "C:\\Archive", std::nullopt},
        {"D:\\Archive", "C:\\Archive\\x", std::nullopt},
        {"C:\\Archive\\Čekaonica", "c:\\archive\\čEKAONICA\\x", Names{"x"}},
    };
    for (const auto& c : cases) EXPECT_EQ(pathElementsBelow(c.root, c.path), c.want) << c.root << " " << c.path;
}

// Wine takes an access list but does not keep it, so the descriptor is looked at as built.
TEST(Win32Fs, AdministratorsOnlyDescriptorAllowsSystemAndAdministratorsAlone) {
    auto sd = win32::administratorsOnlyDescriptor();
    ASSERT_TRUE(sd) << sd.error().text();
    ASSERT_TRUE(::IsValidSecurityDescriptor(sd->data()));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(::GetSecurityDescriptorControl(sd->data(), &control, &revision));
    // A protected list takes no inheritable entries from the parent directory, which could
    // otherwise let other accounts in.
    EXPECT_TRUE(control & SE_DACL_PROTECTED);
    // Self-relative means the parts are found by offsets within one block, so the descriptor can
    // be held and copied as plain bytes.
    EXPECT_TRUE(control & SE_SELF_RELATIVE);

    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(::GetSecurityDescriptorDacl(sd->data(), &present, &dacl, &defaulted));
    // Both checks matter: a descriptor without an access list, or with a null one, grants everyone
    // full access, unlike an empty list, which grants nothing.
    ASSERT_TRUE(present);
    ASSERT_NE(dacl, nullptr);
    ASSERT_EQ(dacl->AceCount, 2);
    // The well-known identifiers of the local system account and the built-in Administrators
    // group, in the order the entries must have.
    const char* wantSids[] = {"S-1-5-18", "S-1-5-32-544"};
    for (DWORD i = 0; i < 2; ++i) {
        void* raw = nullptr;
        ASSERT_TRUE(::GetAce(dacl, i, &raw));
        auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
        EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE) << i;
        EXPECT_EQ(ace->Header.AceFlags, 0) << i;  // neither inherited nor passed on
        EXPECT_EQ(ace->Mask, static_cast<DWORD>(FILE_ALL_ACCESS)) << i;
        wchar_t* sid = nullptr;
        // SidStart is only the first word of an identifier of variable length stored inside the
        // entry, so its address serves as the identifier's. The string is allocated by the call
        // and released with LocalFree.
        ASSERT_TRUE(::ConvertSidToStringSidW(&ace->SidStart, &sid));
        EXPECT_EQ(std::wstring(sid), wide(wantSids[i])) << i;
        ::LocalFree(sid);
    }
}

TEST(Win32Fs, RestrictingAFileKeepsItReadableHereAndNeedsTheFile) {
    Win32TempDir dir;
    const std::string file = dir / "config Čšž.ini";
    ASSERT_TRUE(writeFile(file, "[API]\nPINCode=1234\n"));
    auto r = restrictToAdministrators(file);
    EXPECT_TRUE(r) << r.error().text();
    // Reading back shows that the content is unchanged and that the account running the test still
    // has access.
    auto content = readFile(file);
    ASSERT_TRUE(content) << content.error().text();
    EXPECT_EQ(*content, "[API]\nPINCode=1234\n");
    EXPECT_EQ(readableByOthers(file), std::nullopt);  // the access list decides, not a mode

    auto missing = restrictToAdministrators(dir / "missing.ini");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound) << missing.error().text();
}

}  // namespace
}  // namespace kvx::platform
