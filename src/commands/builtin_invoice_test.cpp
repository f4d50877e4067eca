/*
 * Checks how an operator's file is laid over the built-in test invoice, and how a block of text is
 * indented. Each overlay case starts from an invoice built with the same sample settings, applies
 * one JSON text and compares both the return value and selected fields. Fields the text does not
 * name must keep their built-in values, which is why most rows repeat them.
 */
#include "commands/builtin_invoice.h"

#include <gtest/gtest.h>

#include "terminal/test_invoice.h"

namespace kvx {
namespace {

Config sampleConfig() {
    // "Ana" is the cashier the rows below expect wherever the file does not replace it.
    Config c;
    c.InvoiceType = "Training";
    c.TransactionType = "Sale";
    c.PaymentType = "Card";
    c.DefaultCashier = "Ana";
    return c;
}

TEST(TestInvoice, FileOverlaysTheBuiltInInvoice) {
    struct Case {
        const char* name;
        const char* file;
        // The expected return value. False does not imply an unchanged invoice: the row with
        // cashier 5 gives false, yet its buyerId B2 is applied.
        bool loaded;
        // Checks on the result.
        std::string cashier;
        std::string firstName;
        std::string firstGtin;
        std::string firstLabel;
        // The list takes the file's length, so two items in the file give two here, while the
        // first is still decoded over the built-in one.
        std::size_t items;
        std::string buyer;
    } const cases[] = {
        {"cashier only", R"({"invoiceRequest":{"cashier":"Marko"}})", true, "Marko", "Test Article",
         "12345678", "Е", 1, "TEST123456"},
        {"first item keeps absent keys", R"({"invoiceRequest":{"items":[{"name":"Kafa","unitPrice":2}]}})",
         true, "Ana", "Kafa", "12345678", "Е", 1, "TEST123456"},
        {"further items start empty",
         R"({"invoiceRequest":{"items":[{"name":"A"},{"name":"B","labels":["А"]}]}})", true, "Ana", "A",
         "12345678", "Е", 2, "TEST123456"},
        {"keys match without regard to case", R"({"InvoiceRequest":{"BUYERID":"X1"}})", true, "Ana",
         "Test Article", "12345678", "Е", 1, "X1"},
        {"wrong kind keeps that key, others apply",
         R"({"invoiceRequest":{"cashier":5,"buyerId":"B2"}})", false, "Ana", "Test Article", "12345678",
         "Е", 1, "B2"},
        {"not JSON changes nothing", R"({"invoiceRequest":{"cashier":"Marko")", false, "Ana",
         "Test Article", "12345678", "Е", 1, "TEST123456"},
        {"empty file changes nothing", "", false, "Ana", "Test Article", "12345678", "Е", 1, "TEST123456"},
        {"null loads nothing", " null\n", false, "Ana", "Test Article", "12345678", "Е", 1, "TEST123456"},
        {"an array is refused", "[1]", false, "Ana", "Test Article", "12345678", "Е", 1, "TEST123456"},
        {"null invoice keeps everything", R"({"invoiceRequest":null})", true, "Ana", "Test Article",
         "12345678", "Е", 1, "TEST123456"},
    };
    for (const auto& c : cases) {
        // Built anew for each row, because decoding changes the invoice in place and values of one
        // row would otherwise show up in the next.
        InvoiceRequest r = builtinTestInvoice(sampleConfig());
        EXPECT_EQ(applyTestInvoiceFile(c.file, r), c.loaded) << c.name;
        const InvoiceData& d = r.invoiceRequest;
        EXPECT_EQ(d.cashier, c.cashier) << c.name;
        EXPECT_EQ(d.buyerId, c.buyer) << c.name;
        // These must be ASSERTs: the lines after them dereference the optional and take the first
        // item, and a failed EXPECT would carry on into them.
        ASSERT_TRUE(d.items.has_value()) << c.name;
        ASSERT_EQ(d.items->size(), c.items) << c.name;
        const Item& first = d.items->front();
        EXPECT_EQ(first.name, c.firstName) << c.name;
        EXPECT_EQ(first.gtin, c.firstGtin) << c.name;
        ASSERT_TRUE(first.labels.has_value()) << c.name;
        EXPECT_EQ(first.labels->at(0), c.firstLabel) << c.name;
    }
}

TEST(TestInvoice, FurtherItemsHaveNoBuiltInValues) {
    InvoiceRequest r = builtinTestInvoice(sampleConfig());
    ASSERT_TRUE(applyTestInvoiceFile(R"({"invoiceRequest":{"items":[{},{"name":"B"}]}})", r));
    // The first item is an empty object and keeps the built-in quantity 2; the second has nothing
    // beneath it, so its quantity is 0 and its labels are absent.
    const Item& second = r.invoiceRequest.items->at(1);
    EXPECT_EQ(second.name, "B");
    EXPECT_EQ(second.gtin, "");
    EXPECT_FALSE(second.labels.has_value());
    EXPECT_EQ(second.quantity, 0);
    EXPECT_EQ(r.invoiceRequest.items->at(0).quantity, 2);
}

TEST(TestInvoice, IndentContinuation) {
    struct Case {
        const char* in;
        const char* out;
    } const cases[] = {
        {"{\n  \"a\": 1\n}", "{\n     \"a\": 1\n   }"},
        {"one line", "one line"},
        {"", ""},
        {"a\n\nb", "a\n   \n   b"},
    };
    // With a prefix of three spaces, the line that already starts with two ends up with five. An
    // empty line gets the prefix as well, and the first line never does.
    for (const auto& c : cases) EXPECT_EQ(indentContinuation(c.in, "   "), c.out) << c.in;
}

}  // namespace
}  // namespace kvx
