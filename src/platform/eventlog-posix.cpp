// No system event log here: the agent's log already has every one of these events.
#include "platform/eventlog.h"

namespace kvx::platform {

void openEventLog(std::string_view) {}

void reportEvent(EventId, std::initializer_list<std::string_view>) {}

}  // namespace kvx::platform
