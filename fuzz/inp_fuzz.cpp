// libFuzzer target for the INP translation: any bytes, as UTF-8 and as Windows-1250, with
// the built-in tables and a terminal that never answers. It must neither crash nor hang,
// fail only with "no items found in invoice" or a refusal naming its line, and every amount
// it signs must fit a 32-bit count of cents.
// Built and run by scripts/fuzz.sh (clang, -DKVX_BUILD_FUZZ=ON); seeds in fuzz/corpus/inp.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "config/config.h"
#include "inp/money.h"
#include "inp/translate.h"
#include "status/log.h"

namespace {

using namespace kvx;

Config fuzzConfig(std::string encoding, std::string prefix) {
    Config cfg;
    cfg.TaxLabels = builtinTaxLabels();
    cfg.TaxRates = builtinTaxRates();
    cfg.CharacterMapping = builtinCharacterMapping();
    cfg.FileEncoding = std::move(encoding);
    cfg.DefaultBuyerID = prefix.empty() ? "" : "4200000000000";
    cfg.InvoiceNumberPrefix = std::move(prefix);
    return cfg;
}

void translateOnce(std::string_view bytes, const Config& cfg) {
    static Logger log("[KVX-Agent] ", {std::make_shared<NullSink>()});
    static const InvoiceLookup lookup = [](const std::string&) -> Expected<InvoiceDetailsResponse> {
        return Error("failed to fetch invoice: unreachable");
    };
    auto result = translateInp(bytes, cfg, log, lookup, platform::TimePoint{});
    if (result.ok()) {
        const InvoiceData& inv = result->invoiceRequest;
        if (!inv.items || inv.items->empty() || !inv.payment || inv.payment->size() != 1 ||
            !fitsCents((*inv.payment)[0].amount)) {
            std::abort();
        }
        for (const Item& item : *inv.items) {
            if (item.gtin.size() < 8 || item.gtin.size() > 14 || !item.labels ||
                item.labels->size() != 1 || !fitsCents(item.totalAmount)) {
                std::abort();
            }
        }
    } else if (const std::string& why = result.error().text();
               why != "no items found in invoice" && why.rfind("line ", 0) != 0) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Config utf8 = fuzzConfig("UTF-8", "");
    static const Config cp1250 = fuzzConfig("windows-1250", "ABC12XYZ-ABC12XYZ-");
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    translateOnce(bytes, utf8);
    translateOnce(bytes, cp1250);
    return 0;
}
