/*
 * Fills one invoice record from fixed sample goods and four configured settings and moves it out
 * to the caller; it does no I/O and keeps no state.
 */
#include "terminal/test_invoice.h"

#include <utility>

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
    // Price times quantity, 50 x 2 = 100, which the payment above must also cover.
    item.totalAmount = 100.0;
    item.unitPrice = 50.0;
    item.quantity = 2.0;
    d.items = std::vector<Item>{std::move(item)};
    d.cashier = cfg.DefaultCashier;
    return InvoiceRequest{std::move(d)};
}

}  // namespace kvx
