/*
 * Holds the two directions of the marker format to each other and to literal names, and refuses
 * names that only come close.
 */
#include "intake/claim_order.h"

#include <gtest/gtest.h>

#include "intake/flow.h"
#include "intake/ledger.h"
#include "platform/fs.h"

namespace kvx::claims {
namespace {

TEST(ClaimMarkers, NamesReadBackAndAreNeverTakenForReceipts) {
    const struct {
        const char* name;
        std::uint64_t seq;
        Where where;
        const char* marker;
    } rows[] = {
        {"R8.INP", 42, Where::Processing, ".R8.INP.claimed-000000000000002a"},
        {"r10.inp", 1, Where::Inbox, ".r10.inp.in-inbox-0000000000000001"},
        {"R1~2.INP", 0xffffffffffffffffULL, Where::Processing, ".R1~2.INP.claimed-ffffffffffffffff"},
        {".odd.INP", 7, Where::Inbox, "..odd.INP.in-inbox-0000000000000007"},
    };
    for (const auto& r : rows) {
        const std::string m = markerName(r.name, r.seq, r.where);
        EXPECT_EQ(m, r.marker);
        EXPECT_FALSE(isInpPath(m)) << m;
        EXPECT_FALSE(ledger::ownerOf(m)) << m;
        const auto back = parseMarker(m);
        // Stops the test here on failure, as the lines below dereference the result.
        ASSERT_TRUE(back) << m;
        EXPECT_EQ(back->name, r.name);
        EXPECT_EQ(back->seq, r.seq);
        EXPECT_EQ(back->where, r.where);
        // Room for it wherever a receipt's records have room.
        const std::string record = platform::writeTempName(std::string(r.name) + std::string(ledger::kRecordSuffix));
        // A marker adds 26 characters to the receipt's name when claimed, 27 in the inbox: the
        // dot, the tag and 16 digits.
        EXPECT_LE(m.size(), record.size()) << m;
    }
}

TEST(ClaimMarkers, OtherNamesAreNoMarkers) {
    // Near misses, each failing one rule: 15 digits pull the "-" into the last 16 characters, "2A"
    // is upper case, and the record's temporary name ends in 16 good digits but has no known tag
    // before them.
    for (const char* n : {".kvxagent.lock", "R8.INP", ".R8.INP.claimed-", ".R8.INP.claimed-00000000000002a",
                          ".R8.INP.claimed-000000000000002A", ".claimed-000000000000002a", "R8.INP.claimed-000000000000002a",
                          ".R8.INP.submission.json.tmp-0123456789abcdef", ".R8.INP.other-000000000000002a"})
        EXPECT_FALSE(parseMarker(n)) << n;
}

}  // namespace
}  // namespace kvx::claims
