#include "commands/records_cli.h"

#include <memory>

#include <fmt/format.h>

#include "commands/reconcile.h"
#include "commands/requeue.h"
#include "common/reasons.h"
#include "common/textfmt.h"
#include "config/config.h"
#include "json/read.h"
#include "json/write.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "status/log.h"
#include "terminal/records.h"
#include "terminal/urls.h"

namespace kvx::records {

namespace {

// The terminal's invoice lookup, GET <base>/api/invoices/<number> with the bearer token.
JournalLookup terminalLookup(const Config& cfg) {
    std::unique_ptr<platform::HttpClient> made = platform::makeHttpClient();
    if (!made) return {};
    made->setTimeout(cfg.Timeout);
    std::shared_ptr<platform::HttpClient> client = std::move(made);
    return [client, base = trimmedBaseUrl(cfg.Endpoint), token = cfg.BearerToken,
            requestId = cfg.RequestID](const std::string& number) -> Expected<std::optional<JournalRecord>> {
        platform::HttpRequest req;
        req.method = "GET";
        req.url = base + "/api/invoices/" + number;
        if (auto valid = platform::validateUrl(req.url); !valid) return valid.error().wrap("failed to create request: ");
        req.headers = {{"Authorization", "Bearer " + token}};
        if (!requestId.empty()) req.headers.emplace_back("RequestId", requestId);
        auto sent = client->send(req, std::nullopt);
        if (!sent) return sent.error().wrap("failed to fetch invoice: ");
        if (sent->status == 404) return std::optional<JournalRecord>();
        if (!sent->readError.empty()) return Error("failed to read response: " + sent->readError);
        if (sent->status != 200) return Error(fmt::format("API returned HTTP {}: {}", sent->status, clipped(sent->body)));
        auto doc = json::parse(sent->body);
        if (!doc || !doc->is_object()) return Error("failed to parse response: not a JSON object");
        const json::Value* request = json::member(*doc, "invoiceRequest");
        const json::Value* response = json::member(*doc, "invoiceResponse");
        if (!request || !request->is_object() || !response || !response->is_object())
            return Error("failed to parse response: no invoiceRequest and invoiceResponse objects");
        auto answerText = json::write(*response);
        if (!answerText) return answerText.error().wrap("failed to parse response: ");
        auto answer = decode<InvoiceResponse>(*answerText);
        if (!answer) return answer.error().wrap("failed to parse response: ");
        if (answer->invoiceNumber != number)
            return Error(fmt::format("the journal answered invoice {} for {}", answer->invoiceNumber, number));
        return std::optional<JournalRecord>(JournalRecord{*request, std::move(*answerText)});
    };
}

}  // namespace

bool isRecordsCommand(const std::string& command) { return command == "requeue" || command == "reconcile"; }

int runRecordsCommand(const std::string& command, const std::vector<std::string>& args, const std::string& configPath,
                      Logger& stderrLog) {
    auto out = stdoutSink();
    const bool requeue = command == "requeue";
    const auto done = [&](int code) {
        out->flush();
        return code;
    };
    auto requeueOptions = requeue ? parseRequeueArguments(args) : Expected<RequeueOptions>(RequeueOptions{});
    auto reconcileOptions = requeue ? Expected<ReconcileOptions>(ReconcileOptions{}) : parseReconcileArguments(args);
    if (!requeueOptions || !reconcileOptions) {
        out->write(fmt::format("{}: {}\n{}", command,
                               !requeueOptions ? requeueOptions.error().text() : reconcileOptions.error().text(),
                               requeue ? kRequeueUsage : kReconcileUsage));
        return done(2);
    }
    auto cfg = loadConfig(configPath, stderrLog);
    if (!cfg) {
        if (cfg.error().kind() == ErrorKind::NotFound)
            out->write(fmt::format("{}: no configuration: {} does not exist\n", command, configPath));
        else
            out->write(fmt::format("{}: {}\n", command, reasonText<ReasonId::LoadFailed>(cfg.error().text())));
        return done(2);
    }
    const std::string baseDir = platform::dirName(configPath);
    if (requeue) return done(runRequeue(*cfg, baseDir, *requeueOptions, *out, systemNow()));
    JournalLookup lookup;
    if (reconcileOptions->journal) lookup = terminalLookup(*cfg);
    return done(runReconcile(*cfg, baseDir, *reconcileOptions, *out, systemNow(), lookup).exitCode);
}

}  // namespace kvx::records
