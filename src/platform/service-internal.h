// What the install verbs hand the service managers, built apart from the calls that hand it
// over so that the tests can see it: the registration itself cannot be read back everywhere.
// Included by service-*.cpp and their tests only.
#pragma once

#include <string>

#include "platform/service.h"

#ifdef _WIN32
#include <windows.h>

#include <array>
#include <optional>
#include <vector>
#endif

namespace kvx::platform {

/// The systemd unit for the agent at `exe`: started at boot, restarted a minute after it
/// fails, as the Windows service is.
std::string systemdUnitText(const ServiceIdentity& id, const std::string& exe);

/// The settings of a systemd unit (`found`, its file's text) that differ from those of the
/// unit that "install" writes for the agent at `exe`: ExecStart (the image path), Restart
/// and RestartSec (the recovery actions).
std::vector<ServiceSettingDifference> unitDifferences(const ServiceIdentity& id, const std::string& exe,
                                                      const std::string& found);

#ifdef _WIN32
namespace win32 {

/// A minute between a crash and the restart: long enough for a terminal or disk that made
/// it fail to come back, short enough that receipts do not pile up.
constexpr DWORD kRestartDelayMs = 60000;
/// A day without failures and the count starts from the first action again.
constexpr DWORD kFailureResetSeconds = 86400;
/// How long the service manager waits at shutdown: the agent's stop takes at most 30 s for
/// the files in flight, plus writing its status.
constexpr DWORD kPreshutdownTimeoutMs = 45000;

/// SERVICE_CONFIG_FAILURE_ACTIONS for the service: restart after every failure, the third
/// and later ones too. The agent is unattended at the till, so giving up would stop the
/// fiscalisation until someone notices; a minute between restarts keeps a crash that
/// repeats cheap. `info.lpsaActions` points into this object, so it is neither copied
/// nor moved.
struct FailureActions {
    FailureActions();
    FailureActions(const FailureActions&) = delete;
    FailureActions& operator=(const FailureActions&) = delete;

    std::array<SC_ACTION, 3> actions{};
    SERVICE_FAILURE_ACTIONSW info{};
};

/// SERVICE_CONFIG_PRESHUTDOWN_INFO for the service.
SERVICE_PRESHUTDOWN_INFO preshutdownInfo();

/// What the service manager holds of the settings that "install" sets; nothing where it
/// does not tell (its query of that setting failed).
struct InstalledSettings {
    std::wstring imagePath;
    std::optional<std::vector<SC_ACTION>> failureActions;
    DWORD failureResetSeconds = 0;
    std::optional<DWORD> preshutdownTimeoutMs;
};

/// Reads them for the installed service (QueryServiceConfigW, QueryServiceConfig2W).
Expected<InstalledSettings> readInstalledSettings(const ServiceIdentity& id);

/// The settings that differ from what "install" sets for the service `id` of the agent at
/// `exe`; a setting the manager does not tell counts as differing.
std::vector<ServiceSettingDifference> settingDifferences(const ServiceIdentity& id, const std::wstring& exe,
                                                         const InstalledSettings& found);

}  // namespace win32
#endif

}  // namespace kvx::platform
