// No power cut is played on Windows (platform/durability.h): nothing is tracked, and a
// power-loss point ends the process as a kill does.
#include "platform/durability.h"

#include <cstdio>

namespace kvx::platform::durability {

void trackUnder(const std::string&) {}
void stopTracking() {}
bool tracking() { return false; }
Expected<void> dropUnsynced() { return {}; }
void powerCut() { std::fputs("power cut: not played on this system; the process ends as killed\n", stderr); }

Operation::Operation() {}
Operation::~Operation() {}

void beforeOpenForWrite(const std::string&) {}
void openedForWrite(const std::string&) {}
void createdNew(const std::string&) {}
void createdUnnamed(int, const std::string&) {}
void synced(int) {}
void linked(const std::string&) {}
void beforeRename(const std::string&, const std::string&) {}
void renamed(const std::string&, const std::string&) {}
void beforeUnlink(const std::string&) {}
void unlinked(const std::string&) {}
void madeDir(const std::string&) {}
std::uint64_t dirSyncStarts(const std::string&) { return 0; }
void dirSynced(const std::string&, std::uint64_t) {}

}  // namespace kvx::platform::durability
