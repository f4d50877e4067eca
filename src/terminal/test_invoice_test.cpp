/*
 * Pins the whole JSON text of the built-in invoice, so a changed field, key order or number format
 * fails the comparison.
 */
#include "terminal/test_invoice.h"

#include <gtest/gtest.h>

namespace kvx {
namespace {

// Sets the four settings that builtinTestInvoice reads; the rest keep their defaults.
Config sampleConfig() {
    Config c;
    c.InvoiceType = "Training";
    c.TransactionType = "Sale";
    c.PaymentType = "Card";
    c.DefaultCashier = "Ana";
    return c;
}

// A failed conversion comes back as its error in angle brackets, which cannot equal the expected
// JSON and so puts the cause in the test output.
std::string text(const InvoiceRequest& r) {
    auto t = toJsonText(r);
    return t ? *t : "<" + t.error().text() + ">";
}

TEST(TestInvoice, BuiltInInvoice) {
    // The doubles 100.0, 50.0 and 2.0 are written without a decimal point.
    EXPECT_EQ(text(builtinTestInvoice(sampleConfig())),
              "{\n"
              "  \"invoiceRequest\": {\n"
              "    \"invoiceType\": \"Training\",\n"
              "    \"transactionType\": \"Sale\",\n"
              "    \"buyerId\": \"TEST123456\",\n"
              "    \"payment\": [\n"
              "      {\n"
              "        \"amount\": 100,\n"
              "        \"paymentType\": \"Card\"\n"
              "      }\n"
              "    ],\n"
              "    \"items\": [\n"
              "      {\n"
              "        \"name\": \"Test Article\",\n"
              "        \"gtin\": \"12345678\",\n"
              "        \"labels\": [\n"
              "          \"Е\"\n"
              "        ],\n"
              "        \"totalAmount\": 100,\n"
              "        \"unitPrice\": 50,\n"
              "        \"quantity\": 2\n"
              "      }\n"
              "    ],\n"
              "    \"cashier\": \"Ana\"\n"
              "  }\n"
              "}");
}

}  // namespace
}  // namespace kvx
