// Throughput of the INP translation: a typical receipt and a very large file, with the
// built-in tables and the log going nowhere.
#include <benchmark/benchmark.h>

#include <iterator>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "config/config.h"
#include "inp/translate.h"
#include "status/log.h"

namespace {

using namespace kvx;

Config benchConfig(std::string encoding = "UTF-8") {
    Config cfg;
    cfg.TaxLabels = builtinTaxLabels();
    cfg.TaxRates = builtinTaxRates();
    cfg.CharacterMapping = builtinCharacterMapping();
    cfg.FileEncoding = std::move(encoding);
    return cfg;
}

// A receipt as the front end writes it: header records, `saleLines` sale records with
// mixed tax groups, discounts and barcodes, then the payment.
std::string makeReceipt(int saleLines, std::string_view itemName = "Artikal") {
    std::string text;
    text += "K;0;5;;4400000000001;Trgovina d.o.o.;;Sarajevo;Titova 1\r\n";
    text += "V;BR. RN U PROGRAMU: 1042, 07.03.2025\r\n";
    text += "Q;;Br. RN u programu: 1042\r\n";
    for (int i = 0; i < saleLines; ++i) {
        const char* group = (i % 3 == 0) ? "1" : (i % 3 == 1) ? "2" : "4";
        fmt::format_to(std::back_inserter(text),
                       "S;[{} {}];{}.{};{}.000;0;0;{};0;387-0000-{}-6{}\r\n", itemName, i,
                       1 + i % 97, 10 + i % 90, 1 + i % 5, group, 10000 + i % 90000,
                       i % 4 == 0 ? ";10" : "");
    }
    text += "T;1;\r\n";
    return text;
}

Expected<InvoiceDetailsResponse> noLookup(const std::string&) {
    return Error("failed to fetch invoice: not available");
}

// Keeps nothing but, unlike NullSink, asks for every line, so the lines are formatted as
// they are for a log file.
class CountingSink : public TextSink {
public:
    void write(std::string_view text) override { bytes_ += text.size(); }
private:
    std::size_t bytes_ = 0;
};

void runTranslation(benchmark::State& state, const std::string& text, const Config& cfg,
                    std::shared_ptr<TextSink> sink = std::make_shared<NullSink>()) {
    Logger log("[KVX-Agent] ", {std::move(sink)});
    const InvoiceLookup lookup = noLookup;
    const auto now = systemNow();
    for (auto _ : state) {
        auto request = translateInp(text, cfg, log, lookup, now);
        benchmark::DoNotOptimize(request);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
}

void BM_TranslateReceipt50Lines(benchmark::State& state) {
    const std::string text = makeReceipt(46);  // 3 header records + 46 sales + payment
    runTranslation(state, text, benchConfig());
}
BENCHMARK(BM_TranslateReceipt50Lines);

void BM_TranslateFile10000Lines(benchmark::State& state) {
    const std::string text = makeReceipt(9996);
    runTranslation(state, text, benchConfig());
}
BENCHMARK(BM_TranslateFile10000Lines)->Unit(benchmark::kMillisecond);

// The same two inputs with every log line formatted (the cost with a real log file,
// less the writing).
void BM_TranslateReceipt50LinesFormattedLog(benchmark::State& state) {
    runTranslation(state, makeReceipt(46), benchConfig(), std::make_shared<CountingSink>());
}
BENCHMARK(BM_TranslateReceipt50LinesFormattedLog);

void BM_TranslateFile10000LinesFormattedLog(benchmark::State& state) {
    runTranslation(state, makeReceipt(9996), benchConfig(), std::make_shared<CountingSink>());
}
BENCHMARK(BM_TranslateFile10000LinesFormattedLog)->Unit(benchmark::kMillisecond);

void BM_TranslateReceipt50LinesWindows1250(benchmark::State& state) {
    const std::string text = makeReceipt(46, "\x8A" "argarepa");  // Š in every name
    runTranslation(state, text, benchConfig("windows-1250"));
}
BENCHMARK(BM_TranslateReceipt50LinesWindows1250);

}  // namespace
