#include "commands/builtin_invoice.h"

#include "json/read.h"


namespace kvx {

InvoiceRequest builtinTestInvoice(const Config& cfg) {
    InvoiceData d;
    d.invoiceType = cfg.InvoiceType;
    d.transactionType = cfg.TransactionType;
    d.buyerId = "TEST123456";
    d.payment = std::vector<Payment>{{100.0, cfg.PaymentType}};
    Item item;
    item.name = "Test Article";
    item.gtin = "12345678";
    item.labels = std::vector<std::string>{"Е"};  // Cyrillic IE
    item.totalAmount = 100.0;
    item.unitPrice = 50.0;
    item.quantity = 2.0;
    d.items = std::vector<Item>{std::move(item)};
    d.cashier = cfg.DefaultCashier;
    return InvoiceRequest{std::move(d)};
}

bool applyTestInvoiceFile(std::string_view text, InvoiceRequest& invoice) {
    // A bare null would decode as "nothing to change" and look like a loaded file; the
    // operator is better told nothing was loaded.
    if (auto doc = json::parse(text); doc && doc->is_null()) return false;
    return decodeInto(text, invoice).ok();
}

std::string indentContinuation(std::string_view text, std::string_view prefix) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out += c;
        if (c == '\n') out += prefix;
    }
    return out;
}

}  // namespace kvx
