// Feeds arbitrary terminal answers (status code and body) to every operation that reads
// one: submission, readiness check, PIN unlock and invoice lookup. None may crash, hang
// or leak, whatever the terminal sends.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "terminal/client.h"

namespace {

using namespace kvx;

// Answers every request with the status and body taken from the fuzz input.
class CannedClient : public platform::HttpClient {
public:
    int status = 200;
    std::string body;
    std::string readError;
    Expected<platform::HttpResponse> send(const platform::HttpRequest&,
                                          std::optional<std::stop_token>) override {
        platform::HttpResponse r;
        r.status = status;
        r.body = body;
        r.readError = readError;
        return r;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static auto client = std::make_shared<CannedClient>();
    static TerminalClient* agent = [] {
        Config cfg;
        cfg.WatchDir = ".";
        cfg.BearerToken = "fuzz-token-0123456789";
        cfg.PINCode = "1234";
        cfg.RequestID = "fuzz";
        cfg.LogLevel = "DEBUG";
        auto config = std::make_shared<const Config>(cfg);
        TerminalClientDeps deps;
        auto sink = std::make_shared<NullSink>();
        deps.config = [config] { return config; };
        deps.log = std::make_shared<Logger>("[KVX-Agent] ", std::vector<std::shared_ptr<TextSink>>{sink});
        deps.console = sink;
        deps.http = client;
        return new TerminalClient(std::move(deps));
    }();
    if (size < 2) return 0;
    // The first two bytes choose the HTTP status (and, by the top bit, an answer that broke
    // off or was too large to read), the rest is the body.
    client->status = 100 + (data[0] | ((data[1] & 0x7f) << 8)) % 500;
    client->readError = (data[1] & 0x80) ? "answer larger than 16 MiB, not read further" : "";
    client->body.assign(reinterpret_cast<const char*>(data + 2), size - 2);

    InvoiceRequest req;
    req.invoiceRequest.invoiceType = "Normal";
    req.invoiceRequest.transactionType = "Sale";
    req.invoiceRequest.payment = std::vector<Payment>{{1.5, "Cash"}};
    req.invoiceRequest.items = std::vector<Item>{{"x", "12345678", std::vector<std::string>{"Е"}, 1.5, 1.5, 1}};
    (void)agent->sendToAPI(req);
    (void)agent->checkPOSStatus();
    (void)agent->getInvoiceDetails("ABC-1");
    (void)agent->lookupJournalInvoice("ABCD1234-ABCD1234-41");
    return 0;
}
