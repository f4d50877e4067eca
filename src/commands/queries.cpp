// The terminal query commands "status", "settings" and "attention": one GET each, the
// outcome on the console and in the log, and the status and settings documents kept
// beside config.ini in a stable, sorted form.
#include <fmt/format.h>

#include "commands/commands.h"
#include "common/version.h"
#include "commands/answers.h"
#include "platform/fs.h"
#include "terminal/urls.h"

namespace kvx {

namespace {

/// The texts that tell one query command from another.
struct Query {
    std::string_view banner;
    std::string_view path;            // API path after the trimmed base URL
    std::string_view progress;        // printed without a line end
    std::string_view requestFailed;   // log line prefix for a request that failed
    std::string_view httpFailed;      // log line prefix for another status than 200
    // status and settings only
    std::string_view fileName;
    std::string_view heading;
    std::string_view savedTo;         // console confirmation prefix
    std::string_view savedLog;        // log line prefix on success
    std::string_view closing;
};

constexpr Query kStatus{
    "=== Tellmar - POS Terminal Status ===", "/api/status", "Retrieving POS terminal status... ",
    "Status request failed: ", "Status request failed with HTTP ", "pos_status.json",
    "POS Terminal Status:", "\n✓ Status saved to: ", "Status retrieved successfully and saved to ",
    "\n=== Status Complete ===\n"};

constexpr Query kSettings{
    "=== Tellmar - Settings ===", "/api/settings", "Retrieving settings... ",
    "Settings request failed: ", "Settings request failed with HTTP ", "pos_settings.json",
    "Current POS Terminal Settings:", "\n✓ Settings saved to: ",
    "Settings retrieved successfully and saved to ", "\n=== Settings Complete ===\n"};

constexpr Query kAttention{
    "=== Tellmar - Attention Check ===", "/api/attention", "Checking API availability... ",
    "Attention check failed: ", "Attention check failed with HTTP ", "", "", "", "",
    "\n=== Check Complete ===\n"};

/// Banner, request and transport; the answer when one arrived. Failures before an answer
/// are printed and logged here, and end the command without its closing line.
std::optional<platform::HttpResponse> ask(const CommandContext& ctx, const Query& q) {
    const auto cfg = ctx.config;
    auto say = [&ctx](std::string_view text) { ctx.console.write(consoleSafe(text)); };
    const std::string base = trimmedBaseUrl(cfg->Endpoint);

    say(fmt::format("{}\n", q.banner));
    say(fmt::format("Version: {}\n", kVersion));
    say(fmt::format("Endpoint: {}{}\n\n", base, q.path));

    if (auto valid = platform::validateUrl(base + std::string(q.path)); !valid) {
        say(fmt::format("❌ Failed to create request: {}\n", valid.error().text()));
        ctx.log.print(std::string(q.requestFailed) + valid.error().text());
        return std::nullopt;
    }
    say(q.progress);

    auto sent = ctx.terminal.query(q.path);
    if (!sent) {
        say("❌ FAILED\n");
        say(fmt::format("Error: {}\n", sent.error().text()));
        ctx.log.print(std::string(q.requestFailed) + sent.error().text());
        return std::nullopt;
    }
    return std::move(*sent);
}

/// "status" and "settings": show the document re-written, keep it beside config.ini.
void queryDocument(const CommandContext& ctx, const Query& q, bool keyFacts) {
    auto say = [&ctx](std::string_view text) { ctx.console.write(consoleSafe(text)); };
    auto answer = ask(ctx, q);
    if (!answer) return;
    if (!answer->readError.empty()) {
        say(fmt::format("❌ Failed to read response: {}\n", answer->readError));
        return;
    }

    if (answer->status != 200) {
        say(fmt::format("❌ FAILED (HTTP {})\n", answer->status));
        say(fmt::format("Response: {}\n", answer->body));
        ctx.log.printf("{}{}", q.httpFailed, answer->status);
        say(q.closing);
        return;
    }

    say("✅ SUCCESS\n\n");
    auto doc = rewriteAnswer(answer->body);
    if (!doc) {
        // Not a document we can keep: shown as it came, and no earlier file is replaced.
        say(answer->body + "\n");
        say(q.closing);
        return;
    }
    say(fmt::format("{}\n{}\n", q.heading, doc->text));
    if (keyFacts) say("\n--- Key Status Information ---\n" + keyStatusFacts(doc->doc));

    const std::string path = platform::joinPath(ctx.baseDir, std::string(q.fileName));
    // Written whole under a temporary name, so a monitoring tool never reads half a file.
    if (platform::writeFileAtomic(path, doc->text)) {
        say(fmt::format("{}{}\n", q.savedTo, path));
        ctx.log.print(std::string(q.savedLog) + path);
    }
    say(q.closing);
}

}  // namespace

void getStatus(const CommandContext& ctx) { queryDocument(ctx, kStatus, true); }

void getSettings(const CommandContext& ctx) { queryDocument(ctx, kSettings, false); }

void checkAttention(const CommandContext& ctx) {
    auto say = [&ctx](std::string_view text) { ctx.console.write(consoleSafe(text)); };
    auto answer = ask(ctx, kAttention);
    if (!answer) return;

    if (answer->status == 200) {
        // Judged on the status code alone; the body is not looked at.
        say("✅ SUCCESS\n");
        say("\nPOS Terminal Status:\n");
        say("  ✓ API is available\n");
        say("  ✓ Bearer token is valid\n");
        say("  ✓ LPFR connection OK (if applicable)\n");
        ctx.log.print("Attention check passed - API is available");
    } else {
        say(fmt::format("❌ FAILED (HTTP {})\n", answer->status));
        // A body that broke off counts as none.
        if (answer->readError.empty() && !answer->body.empty())
            say(fmt::format("Response: {}\n", answer->body));
        ctx.log.printf("{}{}", kAttention.httpFailed, answer->status);
    }
    say(kAttention.closing);
}

}  // namespace kvx
