// A site for the fault tests: the built agent in a temporary folder against a stand-in
// terminal running in the test, with the ways to misbehave, to find where every INP file
// was filed and with what reason, and to read the agent's log.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <functional>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "json/read.h"
#include "platform/clock.h"
#include "terminal-sim/sim.h"

namespace kvx::e2e {

namespace fs = std::filesystem;
using termsim::Fault;

inline const char* kToken = "faults-token-0123456789abcdef";
inline const char* kPin = "4321";

inline const char* kReceipt =
    "S;Hljeb;1.20;2;;;2;;3870000000017\n"
    "T;0\n";
/// Reads without error but holds no sale: filed with "Parse error: no items found in invoice".
inline const char* kNoItems = "T;0\nX;nothing\n";

/// The answer the terminal gives when its security element wants the PIN.
inline const char* kPinDemand =
    R"({"message":"PIN code is required","statusCode":1500,"modelState":[{"property":"PIN","errors":["1500"]}]})";

/// A whole invoice answer made up by the test, for faults that replace the terminal's own.
inline std::string cannedAnswer(const std::string& number, const std::string& journal) {
    nlohmann::json j;
    j["invoiceNumber"] = number;
    j["invoiceCounter"] = "1/1ПП";
    j["journal"] = journal;
    j["messages"] = "Success";
    j["totalAmount"] = 2.4;
    return j.dump();
}

/// Whole-text match where '*' stands for any run of characters (line breaks included).
inline bool globMatch(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

inline std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

/// A local port where connections are refused: bound, but never listening.
class RefusingPort {
public:
    RefusingPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
    }
    ~RefusingPort() { release(); }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    /// Frees the port, so that a terminal can start on it.
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int port() const { return port_; }
    std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

/// Where each INP file is, by name: "inbox", "processing", "archive" or "error".
using Inventory = std::map<std::string, std::vector<std::string>>;

class FaultSite : public SiteTest {
protected:
    void TearDown() override {
        // Give back what a test took away, so that the temporary site can be removed.
        for (const auto& p : restore_) {
            std::error_code ec;
            fs::permissions(p, fs::perms::owner_all, fs::perm_options::add, ec);
        }
    }

    void startTerminal(termsim::Options opt = {}) {
        opt.token = kToken;
        opt.pin = kPin;
        sim_ = std::make_unique<termsim::TerminalSim>(opt);
        std::string err;
        ASSERT_TRUE(sim_->start(&err)) << err;
        base_ = sim_->baseUrl();
    }

    /// config.ini of the site; `api` and `more` are appended to [API] and to the end.
    std::string config(const std::string& api = "", const std::string& more = "", const std::string& pin = kPin) const {
        return fmt::format(
            "[Paths]\nWatchDir={0}/inbox\nArchiveDir={0}/archive\nErrorDir={0}/error\n"
            "ProcessingDir={0}/processing\n"
            "[API]\nEndpoint={1}/api/invoices\nBearerToken={2}\nPINCode={3}\nTimeout=5\nLateSigningMargin=1\n{4}\n"
            "[Logging]\nFilePath={0}/agent.log\nConsole=no\n"
            "[Service]\nPollInterval=1\n{5}\n",
            site_.dir().string(), base_, kToken, pin, api, more);
    }

    /// Starts the agent and waits for its "Agent is running" line (the log of earlier runs
    /// stays in the same file, so the lines are counted).
    void startAgent(const std::string& cfg) {
        site_.writeConfig(cfg);
        ++runs_;
        site_.start();
        ASSERT_TRUE(waitUntil([&] { return countLines("Agent is running") == runs_; })) << site_.err() << log();
    }

    void stopAgent() {
        site_.signal(SIGINT);
        ASSERT_EQ(site_.wait(std::chrono::seconds(40)), 0) << site_.err() << log();
    }

    bool waitLine(const std::string& pattern, int count = 1, std::chrono::seconds limit = std::chrono::seconds(20)) {
        return waitUntil([&] { return countLines(pattern) >= count; }, limit);
    }

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(log());
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    /// Log lines matching the pattern ("{url}" stands for the terminal's base URL).
    int countLines(const std::string& pattern) const {
        const std::string p = expand(pattern);
        int n = 0;
        for (const auto& l : lines()) n += globMatch(p, l);
        return n;
    }
    /// A log line matching the pattern appears. It is waited for: the lines of a filing are
    /// written after the file has moved, so they may follow what the test waited for.
    void expectLine(const std::string& pattern) {
        waitLine(pattern);
        EXPECT_GE(countLines(pattern), 1) << "no log line matches: " << expand(pattern) << "\n" << logTail();
    }
    void expectNoLine(const std::string& pattern) const {
        EXPECT_EQ(countLines(pattern), 0) << "a log line matches: " << expand(pattern) << "\n" << logTail();
    }
    std::string logTail() const {
        const std::string l = log();
        return l.size() > 8000 ? "...\n" + l.substr(l.size() - 8000) : l;
    }

    std::string expand(std::string text) const {
        text = replaceAll(std::move(text), "{url}", base_);
        return replaceAll(std::move(text), "{refusing}", refusing_.url());
    }

    /// The reason line of a failure's reason file, after "Reason: ", without its line end.
    std::string reason(const std::string& name) const {
        const std::string text = readAll(errored(name).string() + ".error.txt");
        const std::string head = "Timestamp: ";
        const std::string middle = "\nFile: " + name + "\nReason: ";
        const auto at = text.find(middle);
        if (text.rfind(head, 0) != 0 || at == std::string::npos || text.back() != '\n')
            return "<malformed reason file: " + text + ">";
        return text.substr(at + middle.size(), text.size() - at - middle.size() - 1);
    }

    Inventory inventory() const {
        Inventory out;
        for (const char* root : {"inbox", "processing", "archive", "error"}) {
            std::error_code ec;
            if (!fs::is_directory(site_.path(root), ec)) continue;
            for (auto it = fs::recursive_directory_iterator(site_.path(root), ec);
                 it != fs::recursive_directory_iterator(); it.increment(ec)) {
                const std::string name = it->path().filename().string();
                if (it->is_regular_file(ec) && name.size() > 4 && name.ends_with(".INP") &&
                    name[0] != '.')
                    out[name].push_back(root);
            }
        }
        return out;
    }

    /// Files that should not be there: temporary files of the atomic writes, and side
    /// files whose INP file is not beside them.
    std::vector<std::string> strays() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(site_.dir(), ec); it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (!it->is_regular_file(ec)) continue;
            const std::string p = it->path().string();
            const std::string name = it->path().filename().string();
            if (name.find(".tmp-") != std::string::npos) out.push_back(p);
            for (const char* side : {".response.json", ".receipt.txt", ".error.txt"}) {
                const std::string s = side;
                if (name.size() > s.size() && name.ends_with(s) &&
                    !fs::exists(fs::symlink_status(p.substr(0, p.size() - s.size()), ec)))
                    out.push_back(p);
            }
        }
        return out;
    }

    /// Everything in its place and nothing else: no input lost, none filed twice, no leftovers.
    void expectFiled(const Inventory& expected) const {
        EXPECT_EQ(inventory(), expected);
        EXPECT_EQ(strays(), std::vector<std::string>{});
    }

    /// Waits until the terminal has signed this many invoices (a late answer may still come
    /// after the agent has moved on), then checks that there are no more.
    void expectSigned(std::size_t n) const {
        waitUntil([&] { return sim_->invoices().size() >= n; }, std::chrono::seconds(10));
        EXPECT_EQ(sim_->invoices().size(), n);
    }

    /// Archived with its answer: the response file and the receipt text agree.
    void expectArchivedWhole(const std::string& name) const {
        ASSERT_TRUE(fs::exists(archived(name))) << name << "\n" << logTail();
        auto response = nlohmann::json::parse(readAll(archived(name).string() + ".response.json"), nullptr, false);
        ASSERT_TRUE(response.is_object()) << name;
        EXPECT_EQ(readAll(archived(name).string() + ".receipt.txt"), response.value("journal", std::string()));
    }

    /// Makes a path unwritable by a plain permission change (no effect for root).
    void makeReadOnly(const fs::path& p) {
        fs::create_directories(p);
        fs::permissions(p, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                               fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
        restore_.push_back(p);
    }

    std::unique_ptr<termsim::TerminalSim> sim_;
    std::string base_;
    RefusingPort refusing_;
    int runs_ = 0;
    std::vector<fs::path> restore_;
};

inline bool runningAsRoot() { return ::geteuid() == 0; }

// ---------------------------------------------------------------------------------------
// One fault on one file, then a clean file that must be archived by the same run.

// Faults that apply to the next request for an endpoint only.
inline Fault once(const std::string& endpoint) {
    Fault f;
    f.endpoint = endpoint;
    f.count = 1;
    return f;
}
/// Answers in place of the terminal.
inline Fault answerOnce(const std::string& endpoint, int status, std::string body,
                 std::string type = "application/json", int cutAt = -1) {
    Fault f = once(endpoint);
    f.status = status;
    f.body = std::move(body);
    f.contentType = std::move(type);
    f.truncateAt = cutAt;
    return f;
}
/// The terminal's own answer, of which only the first bytes are sent.
inline Fault cutOnce(const std::string& endpoint, int cutAt) {
    Fault f = once(endpoint);
    f.truncateAt = cutAt;
    return f;
}
inline Fault delayOnce(const std::string& endpoint, int ms) {
    Fault f = once(endpoint);
    f.delayMs = ms;
    return f;
}
/// Closes the connection without an answer, before or after the terminal handled the request.
inline Fault dropOnce(const std::string& endpoint, bool afterHandling = false) {
    Fault f = once(endpoint);
    f.drop = true;
    f.afterHandling = afterHandling;
    return f;
}
/// Signs, then holds the answer back.
inline Fault slowAnswerOnce(const std::string& endpoint, int ms) {
    Fault f = delayOnce(endpoint, ms);
    f.afterHandling = true;
    return f;
}
inline Fault redirectOnce(const std::string& endpoint, std::string location) {
    Fault f = answerOnce(endpoint, 307, "");
    f.location = std::move(location);
    return f;
}

}  // namespace kvx::e2e
