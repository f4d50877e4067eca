/*
 * Checks that parsing an INP file hands a read failure on as it came, and that a good file is
 * translated with the encoding and default cashier of the configuration.
 */
#include <gtest/gtest.h>

#include "intake/testing.h"
#include "inp/inp_test_support.h"
#include "platform/fs.h"

namespace kvx {
namespace {

TEST(ParseINPFile, ReturnsTheReadErrorUnchanged) {
    testing::TempDir dir;
    testing::FlowHarness t(dir, testing::testConfig());
    const std::string path = dir.str("missing.INP");
    // The same read made directly supplies the expected text, so the test does not depend on the
    // platform's wording.
    auto direct = platform::readFile(path);
    ASSERT_FALSE(direct.ok());

    auto result = t.flow->parseINPFile(path);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(), direct.error().text());
    EXPECT_EQ(result.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(t.logMessages(), "");
}

TEST(ParseINPFile, TranslatesWithTheAgentsConfiguration) {
    testing::TempDir dir;
    Config cfg = testing::testConfig();
    cfg.FileEncoding = "Windows-1250";
    cfg.DefaultCashier = "Kasa 1";
    testing::FlowHarness t(dir, cfg);
    const std::string path = dir.str("R0001.INP");
    // The literal is split after \x8A because a hex escape swallows every hex digit that follows,
    // and the "a" of "argarepa" is one. In Windows-1250 that byte is U+0160.
    ASSERT_TRUE(platform::writeFile(path, "S;\x8A" "argarepa;2.00;1;;;1;;\r\nT;1\r\n").ok());

    auto result = t.flow->parseINPFile(path);
    ASSERT_TRUE(result.ok()) << result.error().text();
    const InvoiceData& inv = result->invoiceRequest;
    EXPECT_EQ(inv.cashier, "Kasa 1");
    ASSERT_EQ(inv.items->size(), 1u);
    EXPECT_EQ((*inv.items)[0].name, "\u0160argarepa");
    EXPECT_EQ((*inv.payment)[0].paymentType, "Card");
    EXPECT_NE(t.logMessages().find(
                  "Parsed invoice: 1 items, total: 2.00, buyer: , invoice#: , type: Sale\n"),
              std::string::npos);
}

}  // namespace
}  // namespace kvx
