// A year of a busy till for "kvxagent reconcile": the receipts spread over one dated archive
// folder per day, each with its answer as the agent archives it, then the built agent run
// on them without terminal lookups, twice (the second run with the file cache warm). Prints
// the time and the peak resident memory of each run.
//
//   reconcile_bench --agent build/kvxagent [--receipts 500000] [--days 365] [--quick] [--keep]
//
// The goals (a warm run under 60 s and under 64 MB) are checked in the full mode only; exit
// code 1 when a run fails or, in the full mode, a goal is missed.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/textfmt.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "terminal/records.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Run {
    int exitCode = -1;
    double seconds = 0;
    double peakMb = 0;
};

Run runAgent(const fs::path& exe, const std::vector<std::string>& args, const fs::path& output) {
    std::vector<std::string> argvS{exe.string()};
    argvS.insert(argvS.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvS) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string out = output.string();
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    Run r;
    if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0) return r;
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid) return r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.peakMb = static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
    return r;
}

// An answer as the terminal gives it, with a receipt text of a usual length.
std::string answerFor(std::int64_t counter, kvx::TimePoint signedAt) {
    kvx::InvoiceResponse a;
    a.invoiceNumber = fmt::format("BNCH0001-BNCH0001-{}", counter);
    a.invoiceCounter = fmt::format("{}/{}ПП", counter, counter);
    a.sdcDateTime = kvx::rfc3339Millis(kvx::platform::toLocal(signedAt));
    a.requestedBy = a.signedBy = "BNCH0001";
    a.totalAmount = 2.4;
    a.totalCounter = static_cast<int>(counter);
    a.transactionTypeCounter = static_cast<int>(counter);
    a.messages = "Success";
    a.mrc = "01-0001-KVX-SIM-0001";
    a.signature = std::string(344, 'S');
    a.encryptedInternalData = std::string(172, 'E');
    a.verificationUrl = "https://example.invalid/v/" + std::string(120, 'q');
    a.journal = std::string(600, '=') + "\n" + a.invoiceNumber + "\n";
    a.taxItems = std::vector<kvx::TaxItem>{kvx::TaxItem{0.4, "ECAL", 0, "Ђ", 20}};
    return kvx::toJsonText(a).value();
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // the lines show as the runs end
    std::string agent;
    long receipts = 500000;
    int days = 365;
    bool quick = false, keep = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--agent" && i + 1 < argc) agent = argv[++i];
        else if (a == "--receipts" && i + 1 < argc) receipts = std::atol(argv[++i]);
        else if (a == "--days" && i + 1 < argc) days = std::atoi(argv[++i]);
        else if (a == "--quick") quick = true;
        else if (a == "--keep") keep = true;
        else {
            std::fprintf(stderr, "usage: reconcile_bench --agent PATH [--receipts N] [--days N] [--quick] [--keep]\n");
            return 2;
        }
    }
    if (quick && receipts == 500000) receipts = 5000;
    if (agent.empty() || receipts < 1 || days < 1) {
        std::fprintf(stderr, "reconcile_bench: --agent is required, sizes must be positive\n");
        return 2;
    }

    const fs::path site = fs::temp_directory_path() / fmt::format("kvx-reconcile-bench-{}", ::getpid());
    fs::create_directories(site / "archive");
    const fs::path exe = site / "kvxagent";
    fs::copy_file(agent, exe, fs::copy_options::overwrite_existing);
    {
        std::ofstream cfg(site / "config.ini");
        cfg << fmt::format("[Paths]\nWatchDir={0}/inbox\nArchiveDir={0}/archive\nErrorDir={0}/error\n"
                           "ProcessingDir={0}/processing\n[API]\nBearerToken=bench\n"
                           "[Logging]\nFilePath={0}/agent.log\nConsole=no\n",
                           site.string());
    }

    // The last day is today; receipts spread evenly over the days, signed through the day.
    const auto now = std::chrono::system_clock::now();
    const auto genStart = std::chrono::steady_clock::now();
    std::string firstDay, lastDay;
    long counter = 0;
    for (int d = 0; d < days; ++d) {
        const auto dayStart = now - std::chrono::hours(24) * (days - 1 - d);
        const std::string day = kvx::dateText(kvx::platform::toLocal(dayStart));
        if (d == 0) firstDay = day;
        lastDay = day;
        const fs::path dir = site / "archive" / day;
        fs::create_directories(dir);
        const long here = receipts / days + (d < receipts % days ? 1 : 0);
        for (long i = 0; i < here; ++i) {
            ++counter;
            const std::string name = fmt::format("R{:07}.INP", counter);
            const auto signedAt = dayStart + std::chrono::milliseconds(i * 40000);
            std::ofstream(dir / name, std::ios::binary) << "S;Hljeb;1.20;2;;;2;;3870000000017\nT;0\n";
            std::ofstream(dir / (name + ".response.json"), std::ios::binary) << answerFor(counter, signedAt);
        }
    }
    const double genSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - genStart).count();
    std::printf("reconcile_bench: %ld receipts in %d dated folders, generated in %.1f s\n", receipts, days, genSeconds);

    const std::vector<std::string> args{"reconcile", firstDay, lastDay, "--out", (site / "reports").string()};
    bool ok = true;
    Run warm;
    for (const char* which : {"first", "warm"}) {
        const Run r = runAgent(exe, args, site / "reconcile-output.txt");
        std::printf("reconcile_bench: %s run: exit code %d, %.2f s, peak RSS %.1f MB\n", which, r.exitCode, r.seconds,
                    r.peakMb);
        if (r.exitCode != 0) {
            ok = false;
            std::ifstream in(site / "reconcile-output.txt");
            std::printf("%s\n", std::string(std::istreambuf_iterator<char>(in), {}).c_str());
        }
        warm = r;
    }
    if (!quick) {
        const bool fast = warm.seconds < 60, small = warm.peakMb < 64;
        std::printf("reconcile_bench: goals (warm run): under 60 s %s, under 64 MB %s\n", fast ? "met" : "MISSED",
                    small ? "met" : "MISSED");
        ok = ok && fast && small;
    }
    if (keep) std::printf("reconcile_bench: site kept in %s\n", site.c_str());
    else fs::remove_all(site);
    return ok ? 0 : 1;
}
