// Translation of one INP file (the front end's receipt) into one invoice request. Pure:
// everything it needs comes in as arguments, so it is tested with plain values and
// fuzzed without a terminal.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "config/config.h"
#include "platform/clock.h"
#include "status/log.h"
#include "terminal/records.h"

namespace kvx {

/// Fetches a fiscalised invoice by its full number (the terminal's invoice lookup).
using InvoiceLookup = std::function<Expected<InvoiceDetailsResponse>(const std::string&)>;

/// Replaces, for each pair of `mapping` in turn, every occurrence of its key in the text by
/// its value. Pairs are applied in the byte order of their keys (the order of the map),
/// each over the text as the earlier pairs left it, so a mapping whose values contain
/// other keys always gives the same result. Empty keys are skipped: they match nowhere.
std::string applyCharacterMapping(std::string text,
                                  const std::map<std::string, std::string>& mapping);

/// Splits a line at every ";"; empty fields count, and a line without ";" is one field.
/// The views point into `line`.
std::vector<std::string_view> splitFields(std::string_view line);

/// Translates the bytes of an INP file into an invoice request, logging its lines on `log`.
/// Decodes Windows-1250 when cfg.FileEncoding says so (any letter case), applies the
/// character mapping to the whole text, then reads the records line by line. `lookup` is
/// called (and must be callable) only for a customer record carrying a refund reference
/// while InvoiceNumberPrefix is set. Fails with "no items found in invoice", or with the
/// reason why the receipt cannot be signed as the front end wrote it ("line 3: unit price
/// \"1,20\" is not a number ..."): a sale line with too few fields beside other sale lines,
/// a price, quantity or discount that is no number, an amount beyond what an invoice may
/// carry, a refund whose referent cannot be named. The first such line in the file is named
/// and nothing after it is read. A failed lookup of a refund's referent fails with kind
/// Unavailable (Transient when the machine ran short): it may pass. Any input is safe: time
/// and memory grow linearly with the size of `bytes`.
Expected<InvoiceRequest> translateInp(std::string_view bytes, const Config& cfg, Logger& log,
                                      const InvoiceLookup& lookup);

/// The same for callers that hold a time: the translation reads no clock.
Expected<InvoiceRequest> translateInp(std::string_view bytes, const Config& cfg, Logger& log,
                                      const InvoiceLookup& lookup, platform::TimePoint now);

}  // namespace kvx
