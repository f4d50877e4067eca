// libFuzzer target for the JSON reader and writer: any bytes as a terminal answer, decoded
// into every record and into the generic trees. It must neither crash nor hang, and
// whatever was read must write, and read back to the same text (the writer never meets a
// value the reader can produce but cannot write).
//
// Build with clang:
//   clang++ -std=c++20 -fsanitize=fuzzer,address,undefined -Isrc fuzz/json_fuzz.cpp \
//       src/json/read.cpp src/json/write.cpp src/terminal/records.cpp src/common/textfmt.cpp -lfmt \
//       -o json_fuzz
//   ./json_fuzz fuzz/corpus/json
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/read.h"
#include "json/write.h"
#include "terminal/records.h"

namespace {

using namespace kvx;

// Writes `tree`, reads the text back and writes it again: both texts must be equal.
template <class Tree, class Write, class Parse>
void treeRoundTrip(const Tree& tree, Write write, Parse parse) {
    auto text = write(tree);
    if (!text.ok()) std::abort();
    auto back = parse(*text);
    if (!back.ok()) std::abort();
    auto again = write(*back);
    if (!again.ok() || *again != *text) std::abort();
}

// Decodes the body into a fresh record; what was decoded must write and round-trip.
template <class T>
void recordRoundTrip(std::string_view body) {
    T record{};
    (void)decodeInto(body, record);
    auto text = toJsonText(record);
    if (!text.ok()) std::abort();
    auto back = decode<T>(*text);
    if (!back.ok()) std::abort();
    auto again = toJsonText(*back);
    if (!again.ok() || *again != *text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);

    if (auto tree = json::parse(body); tree.ok())
        treeRoundTrip(*tree, json::write, json::parse);
    if (auto tree = json::parseSorted(body); tree.ok())
        treeRoundTrip(*tree, json::writeSorted, json::parseSorted);

    recordRoundTrip<InvoiceRequest>(body);
    recordRoundTrip<InvoiceResponse>(body);

    ErrorResponse error;
    if (decodeInto(body, error).ok()) (void)modelStateText(error.modelState);
    InvoiceDetailsResponse details;
    if (decodeInto(body, details).ok()) {
        if (!json::write(toJson(details.invoiceRequest)).ok()) std::abort();
        if (!toJsonText(details.invoiceResponse).ok()) std::abort();
    }
    POSStatusResponse status;
    (void)decodeInto(body, status);
    return 0;
}
