// Test support for the translation tests: a logger that keeps its lines, and a
// configuration with the usual tax tables.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "status/log.h"

namespace kvx::testing {

/// A logger without prefix whose lines are kept, time stamps removed.
struct CapturedLog {
    std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
    Logger log{"", {sink}, [] { return platform::TimePoint{}; }};

    /// The messages written so far, one per line.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        const std::string text = sink->text();
        const size_t stamp = 20;  // "YYYY/MM/DD HH:MM:SS "
        size_t from = 0;
        while (from < text.size()) {
            size_t nl = text.find('\n', from);
            if (nl == std::string::npos) nl = text.size();
            std::string line = text.substr(from, nl - from);
            out.push_back(line.size() >= stamp ? line.substr(stamp) : line);
            from = nl + 1;
        }
        return out;
    }
};

/// The default configuration with the tax tables a site usually has (groups 1, 2, 4;
/// only group 2 taxed) and no character mapping.
inline Config testConfig() {
    Config cfg;
    cfg.TaxLabels = {{"1", "\u0410"}, {"2", "\u0415"}, {"4", "\u041A"}};
    cfg.TaxRates = {{"1", 0.0}, {"2", 0.17}, {"4", 0.0}};
    return cfg;
}

}  // namespace kvx::testing
