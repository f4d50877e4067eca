// Agent::parseINPFile: the agent's side of the translation (file, configuration, lookup).
#include "agent/agent.h"
#include "inp/translate.h"
#include "platform/fs.h"

namespace kvx {

Expected<InvoiceRequest> Agent::parseINPFile(const std::string& path) {
    // One snapshot for the whole file: a reload meanwhile affects only later files.
    const std::shared_ptr<const Config> cfg = config();
    auto bytes = platform::readFile(path);
    if (!bytes) return bytes.error();
    const InvoiceLookup lookup = [this](const std::string& number) {
        return getInvoiceDetails(number);
    };
    const Clock clock = [this] { return now(); };
    return translateInp(*bytes, *cfg, log(), lookup, clock);
}

}  // namespace kvx
