/*
 * Pins the JSON text that the terminal records are written as, and what reading a body does to a
 * record. The write tests compare exact text, so key order, indentation, number form and left-out
 * keys all count. The read tests go through decode when a fresh record will do, and through
 * decodeInto when the values already in the record matter. The last ones lay a partial invoice
 * over the built-in one, where absent keys must keep their values even if another key fails.
 */
#include "terminal/records.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "json/write.h"
#include "terminal/test_invoice.h"

namespace kvx {
namespace {

// The connection test's built-in invoice with the default settings (Normal, Sale, Cash,
// cashier "Agent"): one payment of 100 and one line.
InvoiceRequest sampleInvoice() { return builtinTestInvoice(Config{}); }

// Writes a record for comparison. A failed write is recorded as a test failure and gives an empty
// text, so the caller's own comparison still runs instead of reading a missing value.
std::string text(const auto& record) {
    auto t = toJsonText(record);
    EXPECT_TRUE(t.ok());
    return t.ok() ? *t : std::string();
}

// The settled form of a submission: two spaces per level, keys in the order of the Fields lists,
// whole decimals without a fraction (100, not 100.0) and non-ASCII label bytes written raw. The
// empty referent keys and the empty cost center leave no trace.
TEST(RecordsWrite, InvoiceRequestExample) {
    EXPECT_EQ(text(sampleInvoice()),
              "{\n"
              "  \"invoiceRequest\": {\n"
              "    \"invoiceType\": \"Normal\",\n"
              "    \"transactionType\": \"Sale\",\n"
              "    \"buyerId\": \"TEST123456\",\n"
              "    \"payment\": [\n"
              "      {\n"
              "        \"amount\": 100,\n"
              "        \"paymentType\": \"Cash\"\n"
              "      }\n"
              "    ],\n"
              "    \"items\": [\n"
              "      {\n"
              "        \"name\": \"Test Article\",\n"
              "        \"gtin\": \"12345678\",\n"
              "        \"labels\": [\n"
              "          \"\xD0\x95\"\n"
              "        ],\n"
              "        \"totalAmount\": 100,\n"
              "        \"unitPrice\": 50,\n"
              "        \"quantity\": 2\n"
              "      }\n"
              "    ],\n"
              "    \"cashier\": \"Agent\"\n"
              "  }\n"
              "}");
}

// Tells apart three kinds of nothing. The payment list is set but empty and gives [], the labels
// were never set and give null, and empty gtin and buyerId vanish with their keys. An empty
// cashier stays, as its field is not marked omitEmpty.
TEST(RecordsWrite, EmptyFieldsOmittedOrKept) {
    InvoiceRequest r;
    r.invoiceRequest.items = std::vector<Item>{Item{}};
    r.invoiceRequest.payment = std::vector<Payment>{};
    EXPECT_EQ(text(r),
              "{\n"
              "  \"invoiceRequest\": {\n"
              "    \"invoiceType\": \"\",\n"
              "    \"transactionType\": \"\",\n"
              "    \"payment\": [],\n"
              "    \"items\": [\n"
              "      {\n"
              "        \"name\": \"\",\n"
              "        \"labels\": null,\n"
              "        \"totalAmount\": 0,\n"
              "        \"unitPrice\": 0,\n"
              "        \"quantity\": 0\n"
              "      }\n"
              "    ],\n"
              "    \"cashier\": \"\"\n"
              "  }\n"
              "}");
}

TEST(RecordsWrite, RefundReferencesInFieldOrder) {
    InvoiceData d;
    d.transactionType = "Refund";
    d.referentDocumentNumber = "ABC12XYZ-ABC12XYZ-40";
    d.referentDocumentDT = "2025-03-07T14:05:09.042+01:00";
    d.buyerCostCenterId = "CC";
    const std::string t = *json::write(toJson(d));
    // A missing key gives npos, the largest position, so it fails the comparison in which it
    // stands on the left.
    const auto pos = [&](const char* key) { return t.find(key); };
    EXPECT_LT(pos("\"transactionType\""), pos("\"referentDocumentNumber\""));
    EXPECT_LT(pos("\"referentDocumentNumber\""), pos("\"referentDocumentDT\""));
    EXPECT_LT(pos("\"referentDocumentDT\""), pos("\"buyerCostCenterId\""));
    EXPECT_LT(pos("\"buyerCostCenterId\""), pos("\"payment\""));
    // Left empty above, so the key must not appear at all.
    EXPECT_EQ(pos("\"buyerId\""), std::string::npos);
}

TEST(RecordsWrite, OptionsFollowTheInvoice) {
    InvoiceRequestWithOptions r;
    r.invoiceRequest = sampleInvoice().invoiceRequest;
    EXPECT_EQ(text(r), text(sampleInvoice()));  // all options empty: nothing added
    r.renderReceiptImage = true;
    r.receiptImageFormat = "Png";
    r.receiptLayout = "Slip";
    const std::string t = text(r);
    // Matching the end of the text proves that the options stand outside the inner invoice object,
    // after it, and that nothing else follows them.
    EXPECT_TRUE(t.ends_with("    \"cashier\": \"Agent\"\n"
                            "  },\n"
                            "  \"renderReceiptImage\": true,\n"
                            "  \"receiptImageFormat\": \"Png\",\n"
                            "  \"receiptLayout\": \"Slip\"\n"
                            "}"))
        << t;
}

TEST(RecordsWrite, ArticleNameEscapes) {
    InvoiceRequest r = sampleInvoice();
    (*r.invoiceRequest.items)[0].name = "A&B <x> \xD0\x9C\xD0\xBB\xD0\xB5\xD0\xBA\xD0\xBE";
    EXPECT_NE(text(r).find("\"name\": \"A\\u0026B \\u003cx\\u003e "
                           "\xD0\x9C\xD0\xBB\xD0\xB5\xD0\xBA\xD0\xBE\""),
              std::string::npos);
}

TEST(RecordsWrite, NonFiniteAmountFails) {
    InvoiceRequest r = sampleInvoice();
    (*r.invoiceRequest.payment)[0].amount = std::numeric_limits<double>::quiet_NaN();
    // Building the tree with toJson cannot report an error; the NaN is refused when json::write
    // turns the tree into text.
    auto t = toJsonText(r);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().text(), "json: unsupported value: NaN");
}

// No field of this record is marked omitEmpty, so even a default one writes each key: texts as "",
// numbers as 0 and the unset taxItems as null. A field added to, removed from or moved within its
// Fields list changes this text.
TEST(RecordsWrite, InvoiceResponseAlwaysHasAll26Keys) {
    EXPECT_EQ(text(InvoiceResponse{}),
              "{\n"
              "  \"address\": \"\",\n"
              "  \"businessName\": \"\",\n"
              "  \"district\": \"\",\n"
              "  \"encryptedInternalData\": \"\",\n"
              "  \"invoiceCounter\": \"\",\n"
              "  \"invoiceCounterExtension\": \"\",\n"
              "  \"invoiceNumber\": \"\",\n"
              "  \"journal\": \"\",\n"
              "  \"locationName\": \"\",\n"
              "  \"messages\": \"\",\n"
              "  \"mrc\": \"\",\n"
              "  \"requestedBy\": \"\",\n"
              "  \"sdcDateTime\": \"\",\n"
              "  \"signature\": \"\",\n"
              "  \"signedBy\": \"\",\n"
              "  \"taxGroupRevision\": 0,\n"
              "  \"taxItems\": null,\n"
              "  \"tin\": \"\",\n"
              "  \"totalAmount\": 0,\n"
              "  \"totalCounter\": 0,\n"
              "  \"transactionTypeCounter\": 0,\n"
              "  \"verificationQRCode\": \"\",\n"
              "  \"verificationUrl\": \"\",\n"
              "  \"invoiceImagePngBase64\": \"\",\n"
              "  \"invoiceImagePdfBase64\": \"\",\n"
              "  \"invoiceImageHtml\": \"\"\n"
              "}");
}

TEST(RecordsWrite, TaxItemsAndIntegers) {
    InvoiceResponse r;
    r.taxGroupRevision = 3;
    r.totalAmount = 100.5;
    // The values follow the member order of TaxItem: amount, categoryName, categoryType, label,
    // rate. Reordering the struct would silently shift them or stop this from compiling.
    r.taxItems = std::vector<TaxItem>{{16.75, "ECAL", 0, "\xD0\x82", 20.0}};
    const std::string t = text(r);
    EXPECT_NE(t.find("  \"taxGroupRevision\": 3,\n"), std::string::npos);
    EXPECT_NE(t.find("  \"taxItems\": [\n"
                     "    {\n"
                     "      \"amount\": 16.75,\n"
                     "      \"categoryName\": \"ECAL\",\n"
                     "      \"categoryType\": 0,\n"
                     "      \"label\": \"\xD0\x82\",\n"
                     "      \"rate\": 20\n"
                     "    }\n"
                     "  ],\n"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("  \"totalAmount\": 100.5,\n"), std::string::npos);
}

// The records define no comparison of their own, so the texts before and after are compared
// instead.
TEST(RecordsRead, RoundTrip) {
    const InvoiceRequest original = sampleInvoice();
    auto back = decode<InvoiceRequest>(text(original));
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(text(*back), text(original));

    InvoiceResponse resp;
    resp.invoiceNumber = "ABC12XYZ-ABC12XYZ-40";
    resp.totalAmount = 0.30000000000000004;
    resp.totalCounter = 40;
    // The line breaks and the characters &, < and > are escaped in the text, so the reader has to
    // turn them back.
    resp.journal = "line 1\nline 2 & <more>\n";
    // Set but empty: it must come back as [] and not as an unset list, which would be written as
    // null.
    resp.taxItems = std::vector<TaxItem>{};
    auto respBack = decode<InvoiceResponse>(text(resp));
    ASSERT_TRUE(respBack.ok());
    EXPECT_EQ(text(*respBack), text(resp));
}

// The reader asks the document for each key in the Fields list, whatever its capitals, and so
// never looks at "extra". The absent modelState stays unset.
TEST(RecordsRead, KeysIgnoreLetterCaseAndUnknownKeys) {
    auto r = decode<ErrorResponse>(R"({"Message": "Invalid", "STATUSCODE": 2000, "extra": [1]})");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->message, "Invalid");
    EXPECT_EQ(r->statusCode, 2000);
    EXPECT_FALSE(r->modelState.has_value());
}

TEST(RecordsRead, WrongKindFailsButOtherKeysApply) {
    ErrorResponse r;
    // Uses decodeInto because decode hands back only the error on failure, and the partly filled
    // record would be lost. The text "1500" is not converted to a number, so statusCode keeps its
    // 0 while message is applied.
    auto res = decodeInto(R"({"message": "PIN", "statusCode": "1500"})", r);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().text(), "json: \"statusCode\" expects a 32-bit integer, got a string");
    EXPECT_EQ(r.message, "PIN");
    EXPECT_EQ(r.statusCode, 0);
}

// When the body itself is of the wrong kind there is no key to name, so the error carries the
// record's name. Deeper errors carry the path, such as taxItems[0].categoryType. The integer
// reader refuses 1e2 although it is worth 100.
TEST(RecordsRead, FailuresOfTheWholeBody) {
    struct Case {
        const char* body;
        const char* error;  // nullptr: any text
    } const cases[] = {
        {"[]", "json: \"InvoiceResponse\" expects an object, got an array"},
        {"\"text\"", "json: \"InvoiceResponse\" expects an object, got a string"},
        {"", "unexpected end of JSON input"},
        {"{\"invoiceNumber\": \"1\"} x", nullptr},
        {"<html>Server error</html>", nullptr},
        {R"({"totalCounter": 1.5})", "json: \"totalCounter\" expects a 32-bit integer, got the number 1.5"},
        {R"({"totalAmount": "100"})", "json: \"totalAmount\" expects a number, got a string"},
        {R"({"journal": ["a"]})", "json: \"journal\" expects a string, got an array"},
        {R"({"taxItems": {}})", "json: \"taxItems\" expects an array, got an object"},
        {R"({"taxItems": [{"categoryType": 1e2}]})",
         "json: \"taxItems[0].categoryType\" expects a 32-bit integer, got the number 100"},
    };
    for (const auto& c : cases) {
        auto r = decode<InvoiceResponse>(c.body);
        ASSERT_FALSE(r.ok()) << c.body;
        // Where no text is given, only the failure is checked and the wording is left open.
        if (c.error != nullptr) {
            EXPECT_EQ(r.error().text(), c.error) << c.body;
        }
    }
}

// A null body returns before any field is read, with or without blanks around it, and a null text
// or number leaves its member alone. All of these count as success.
TEST(RecordsRead, NullLeavesTheRecordAsItIs) {
    InvoiceResponse r;
    r.invoiceNumber = "kept";
    EXPECT_TRUE(decodeInto("null", r).ok());
    EXPECT_TRUE(decodeInto(" null ", r).ok());
    EXPECT_TRUE(decodeInto(R"({"invoiceNumber": null, "totalCounter": null})", r).ok());
    EXPECT_EQ(r.invoiceNumber, "kept");
    // Onto a fresh record the same rule gives success with default values.
    auto empty = decode<InvoiceDetailsResponse>("null");
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->invoiceResponse.invoiceNumber, "");
}

// Absent keys are no error. A successful decode therefore does not prove that the body held an
// invoice; a caller that needs the invoice number has to check that it is not empty.
TEST(RecordsRead, ObjectWithoutExpectedKeysIsAnEmptyRecord) {
    auto r = decode<InvoiceDetailsResponse>(R"({"something": "else"})");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->invoiceResponse.invoiceNumber, "");
    EXPECT_EQ(r->invoiceResponse.sdcDateTime, "");
}

TEST(RecordsRead, InvoiceDetails) {
    auto r = decode<InvoiceDetailsResponse>(R"({
        "invoiceRequest": {"invoiceType": "Normal", "items": [{"name": "X", "labels": ["A"]}]},
        "invoiceResponse": {"invoiceNumber": "ABC12XYZ-ABC12XYZ-40",
                            "sdcDateTime": "2025-03-07T14:05:09.042+01:00"}})");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->invoiceRequest.invoiceType, "Normal");
    // Stops the test here if the list is unset, since the next line reads through it.
    ASSERT_TRUE(r->invoiceRequest.items.has_value());
    // Comparing the optional list with a plain vector holds only when the list is set and its
    // elements are equal.
    EXPECT_EQ((*r->invoiceRequest.items)[0].labels, std::vector<std::string>{"A"});
    EXPECT_EQ(r->invoiceResponse.invoiceNumber, "ABC12XYZ-ABC12XYZ-40");
    EXPECT_EQ(r->invoiceResponse.sdcDateTime, "2025-03-07T14:05:09.042+01:00");
}

// The keys gsc and uid are not in this record's Fields list, so they are skipped whatever their
// kind; the readiness check takes uid from the body separately. An empty businessUnitCode next to
// a serial number is the case in which that check uses the serial number as the terminal ID.
TEST(RecordsRead, PosStatus) {
    auto r = decode<POSStatusResponse>(
        R"({"tin": "1", "name": "Shop", "businessUnitCode": "", "posSerialNumber": "SN-9",
            "gsc": ["9999"], "uid": "ABCD"})");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->name, "Shop");
    EXPECT_EQ(r->posSerialNumber, "SN-9");
}

// The details are moved out of the parsed document into the record, so they remain usable after
// the document is gone. An object and a bare text are both kept as they came.
TEST(RecordsRead, DetailsKeepAnyValue) {
    auto r = decode<ErrorResponse>(R"({"message": "m", "details": {"a": [1, "x", null]}})");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->details["a"][1], "x");
    auto text = decode<ErrorResponse>(R"({"message": "m", "details": "plain"})");
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text->details, "plain");
}

TEST(RecordsRead, ModelStateAndItsText) {
    auto r = decode<ErrorResponse>(R"({"message": "Invalid", "statusCode": 2000,
        "modelState": [{"property": "items", "errors": ["2805", "2806"]}]})");
    ASSERT_TRUE(r.ok()) << r.error().text();
    // One entry with the property items and two errors becomes {items [2805 2806]}, and the list
    // around it adds the outer brackets.
    EXPECT_EQ(modelStateText(r->modelState), "[{items [2805 2806]}]");
}

TEST(RecordsText, ModelState) {
    using Errors = List<std::string>;
    EXPECT_EQ(modelStateEntryText({"items", Errors{{"2805", "2806"}}}), "{items [2805 2806]}");
    // An empty property still leaves its separating space.
    EXPECT_EQ(modelStateEntryText({"", Errors{{"1500"}}}), "{ [1500]}");
    EXPECT_EQ(modelStateEntryText({"PIN", std::nullopt}), "{PIN []}");
    // The vector is spelled out to make the list set but empty; its text is the same as for the
    // unset list above.
    EXPECT_EQ(modelStateEntryText({"PIN", Errors{std::vector<std::string>{}}}), "{PIN []}");
    EXPECT_EQ(modelStateText(std::vector<ModelStateEntry>{{"PIN", Errors{{"1500"}}},
                                                          {"items", Errors{{"2805"}}}}),
              "[{PIN [1500]} {items [2805]}]");
    EXPECT_EQ(modelStateText(std::nullopt), "[]");
    EXPECT_EQ(modelStateText(std::vector<ModelStateEntry>{}), "[]");
}

// A test invoice file is decoded onto the built-in invoice.
TEST(RecordsRead, OverlayOntoBuiltInInvoice) {
    // Each case gives a file's text, whether decoding it succeeds, and a check of the resulting
    // invoice. The check runs after a failed decode too, because the good keys are applied all the
    // same.
    struct Case {
        const char* name;
        const char* file;
        bool ok;
        // A plain function pointer, so the lambdas below cannot capture anything.
        void (*check)(const InvoiceData&);
    } const cases[] = {
        {"only cashier", R"({"invoiceRequest": {"cashier": "Ana"}})", true,
         [](const InvoiceData& d) {
             EXPECT_EQ(d.cashier, "Ana");
             EXPECT_EQ(d.buyerId, "TEST123456");
             ASSERT_EQ(d.items->size(), 1u);
             EXPECT_EQ((*d.items)[0].name, "Test Article");
         }},
        {"first item onto built-in item, second fresh",
         R"({"invoiceRequest": {"items": [{"name": "Other", "totalAmount": 5},
                                          {"name": "Second"}]}})",
         true,
         [](const InvoiceData& d) {
             ASSERT_EQ(d.items->size(), 2u);
             // Item 0 is read onto the built-in item: name and totalAmount come from the file,
             // while gtin, labels and the unitPrice of 50 stay. The total of 5 is not reconciled
             // with the unit price.
             const Item& first = (*d.items)[0];
             EXPECT_EQ(first.name, "Other");
             EXPECT_EQ(first.gtin, "12345678");
             EXPECT_EQ(first.labels, std::vector<std::string>{"\xD0\x95"});
             EXPECT_EQ(first.totalAmount, 5.0);
             EXPECT_EQ(first.unitPrice, 50.0);
             // The built-in invoice has no item 1, so this one starts from an empty Item and
             // inherits nothing from the first.
             const Item& second = (*d.items)[1];
             EXPECT_EQ(second.name, "Second");
             EXPECT_EQ(second.gtin, "");
             EXPECT_FALSE(second.labels.has_value());
         }},
        {"lists have exactly the file's elements",
         R"({"invoiceRequest": {"payment": [], "items": [{"labels": ["A", "B"]}]}})", true,
         [](const InvoiceData& d) {
             EXPECT_TRUE(d.payment.has_value());
             EXPECT_TRUE(d.payment->empty());
             // The single built-in label does not survive next to the new ones: the file's two
             // labels are the whole list.
             EXPECT_EQ((*d.items)[0].labels, (std::vector<std::string>{"A", "B"}));
         }},
        {"wrong kind keeps the built-in value, others apply",
         R"({"invoiceRequest": {"buyerId": 42, "cashier": "Ana"}})", false,
         [](const InvoiceData& d) {
             // The number 42 is not turned into a text, and the failure does not keep cashier,
             // listed later, from being applied.
             EXPECT_EQ(d.buyerId, "TEST123456");
             EXPECT_EQ(d.cashier, "Ana");
         }},
        {"null values keep texts, unset lists",
         R"({"invoiceRequest": {"cashier": null, "payment": null}})", true,
         [](const InvoiceData& d) {
             EXPECT_EQ(d.cashier, "Agent");
             // Null means different things by type: the cashier text above keeps its value, but a
             // list loses its elements and becomes unset.
             EXPECT_FALSE(d.payment.has_value());
         }},
        {"keys in other capitals", R"({"InvoiceRequest": {"BUYERID": "X"}})", true,
         [](const InvoiceData& d) { EXPECT_EQ(d.buyerId, "X"); }},
    };
    for (const auto& c : cases) {
        // Names the case in failure messages, as the checks sit in lambdas shared by one loop.
        SCOPED_TRACE(c.name);
        // Decoding changes the invoice in place, so each case needs a new one; otherwise the
        // values of one file would show up in the next.
        InvoiceRequest r = sampleInvoice();
        auto res = decodeInto(c.file, r);
        EXPECT_EQ(res.ok(), c.ok) << (res.ok() ? "" : res.error().text());
        c.check(r.invoiceRequest);
    }
}

// The comma before the last brace is the error. The whole body is parsed before any field is read,
// so even the well-formed cashier ahead of it is not applied, unlike with a value of the wrong
// kind.
TEST(RecordsRead, SyntaxErrorAppliesNothing) {
    InvoiceRequest r = sampleInvoice();
    EXPECT_FALSE(decodeInto(R"({"invoiceRequest": {"cashier": "Ana"},})", r).ok());
    EXPECT_EQ(r.invoiceRequest.cashier, "Agent");
}

}  // namespace
}  // namespace kvx
