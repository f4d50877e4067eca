/*
 * Reports each service setting that differs to the event log and the agent's log, then has the
 * image path quoted. Failures are logged and not returned, so an empty result can also mean the
 * comparison failed.
 */
#include "agent/service_check.h"

#include "common/reasons.h"
#include "platform/eventlog.h"

namespace kvx {

std::vector<platform::ServiceSettingDifference> checkServiceSettings(Logger& log, const platform::ServiceIdentity& id) {
    auto differences = platform::compareServiceSettings(id);
    if (!differences) {
        log.print(reasonText<ReasonId::ServiceSettingsUnchecked>(differences.error().text()));
        return {};
    }
    for (const auto& d : *differences) {
        platform::reportEvent(platform::EventId::ServiceSettingDiffers, {d.setting, d.found, d.expected, d.command});
        log.print(reasonText<ReasonId::ServiceSettingDiffers>(d.setting, d.found, d.expected, d.command));
    }
    // The one setting mended here: without quotes Windows may start another program.
    auto quoted = platform::quoteServiceImagePath(id);
    // A success holding no value means there is nothing to report, so it logs nothing.
    if (!quoted)
        log.print(reasonText<ReasonId::ServiceImagePathNotQuoted>(quoted.error().text()));
    else if (*quoted)
        log.print(reasonText<ReasonId::ServiceImagePathQuoted>(**quoted));
    // Compared before the quoting, so a path mended above can still be listed.
    return std::move(differences).value();
}

}  // namespace kvx
