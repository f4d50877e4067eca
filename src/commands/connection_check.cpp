// The "test" command: shows the configuration in use, checks the working directories and
// submits one test invoice, unlocking the security element once when the terminal asks.
#include <fmt/format.h>

#include "commands/commands.h"
#include "common/version.h"
#include "commands/answers.h"
#include "commands/builtin_invoice.h"
#include "common/reasons.h"
#include "platform/fs.h"
#include "terminal/pin_demand.h"
#include "terminal/test_invoice.h"
#include "terminal/urls.h"

namespace kvx {

void runTest(const CommandContext& ctx) {
    const auto cfg = ctx.config;
    auto say = [&ctx](std::string_view text) { ctx.console.write(consoleSafe(text)); };

    say("=== Tellmar Connection Test ===\n");
    say(fmt::format("Version: {}\n", kVersion));
    say(fmt::format("Config file: {}\n\n", ctx.configPath));

    say("1. Configuration Check:\n");
    say(fmt::format("   API Endpoint: {}\n", cfg->Endpoint));
    say(fmt::format("   Bearer Token: {}\n", maskToken(cfg->BearerToken)));
    say(fmt::format("   Request ID: {}\n", cfg->RequestID));
    say(fmt::format("   Invoice Type: {}\n", cfg->InvoiceType));
    say(fmt::format("   Transaction Type: {}\n", cfg->TransactionType));
    say(fmt::format("   Payment Type: {}\n", cfg->PaymentType));
    say("\n");

    say("2. Directory Access Check:\n");
    const std::pair<const char*, const std::string*> dirs[] = {
        {"Watch", &cfg->WatchDir},
        {"Archive", &cfg->ArchiveDir},
        {"Error", &cfg->ErrorDir},
        {"Processing", &cfg->ProcessingDir},
    };
    for (const auto& [label, dir] : dirs) {
        // Only a directory known to be missing is created; one whose state cannot be
        // determined counts as present.
        auto info = platform::stat(*dir);
        if (!info && info.error().kind() == ErrorKind::NotFound) {
            say(fmt::format("   {} Dir: {} [CREATING]\n", label, *dir));
            (void)platform::createDirs(*dir);
        } else {
            say(fmt::format("   {} Dir: {} [OK]\n", label, *dir));
        }
    }
    // The agent's lock on a network drive may not keep an agent of another machine off.
    if (auto kind = platform::networkDrive(cfg->ProcessingDir)) {
        const std::string shown = cfg->ProcessingDir.empty() ? platform::comparablePath("") : cfg->ProcessingDir;
        say("   " + reasonText<ReasonId::ProcessingDirOnNetwork>(shown, *kind) + "\n");
    }
    say("\n");

    say("3. API Connection Test:\n");
    InvoiceRequest invoice = builtinTestInvoice(*cfg);
    if (!cfg->TestInvoiceFile.empty()) {
        if (auto text = platform::readFile(cfg->TestInvoiceFile);
            text && applyTestInvoiceFile(*text, invoice))
            say(fmt::format("   Loaded test invoice from: {}\n", cfg->TestInvoiceFile));
    }
    // A JSON text cannot hold a number the writer refuses, so the block is never empty
    // in practice; sendToAPI reports such a failure itself.
    const auto shown = toJsonText(invoice);
    say(fmt::format("   Test Invoice:\n   {}\n\n", indentContinuation(shown ? *shown : "", "   ")));

    say("   Sending test request... ");
    Expected<InvoiceResponse> result = ctx.terminal.sendToAPI(invoice);
    if (!result && demandsPin(result.error())) {
        say("PIN required\n");
        say("   Unlocking security element... ");
        if (auto unlocked = ctx.terminal.unlockPIN(); !unlocked) {
            say("FAILED\n");
            say(fmt::format("   PIN unlock error: {}\n", unlocked.error().text()));
            return;
        }
        say("OK\n");
        say("   Retrying test request... ");
        result = ctx.terminal.sendToAPI(invoice);
    }

    if (!result) {
        say("FAILED\n");
        say(fmt::format("   Error: {}\n", result.error().text()));
    } else {
        const InvoiceResponse& r = *result;
        say("SUCCESS\n");
        say(fmt::format("   Invoice Number: {}\n", r.invoiceNumber));
        say(fmt::format("   Invoice Counter: {}\n", r.invoiceCounter));
        say(fmt::format("   Total Amount: {:.2f}\n", r.totalAmount));
        say(fmt::format("   MRC: {}\n", r.mrc));
        say(fmt::format("   Server Message: {}\n", r.messages));
        const std::string path = platform::joinPath(ctx.baseDir, "test_response.json");
        if (auto text = toJsonText(r); text && platform::writeFileAtomic(path, *text))
            say(fmt::format("\n   Full response saved to: {}\n", path));
    }

    say("\n=== Test Complete ===\n");
}

}  // namespace kvx
