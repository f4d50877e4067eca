#!/usr/bin/env bash
# Cross-builds the Windows executable and its test executables with mingw-w64:
# build-windows/kvxagent.exe plus build-windows/**/*_tests.exe and the crash-test agent
# build-windows/kvxagent-fp.exe (fail points compiled in, kill mode only), all statically
# linked; checks that kvxagent.exe holds no fail point and kvxagent-fp.exe every one of the
# sources; and packs kvxagent.exe alone into the installer build-windows/kvxagent-<version>.msi
# (packaging/windows/kvxagent.wxs, built with wixl). The version of the program, of its
# version resource and of the package is src/common/version.h's, or KVX_VERSION
# (major.minor.build) for a build of another version (the upgrade test's second package; give
# it a build directory of its own). With ccache installed the compiles go through it, so that a
# second build directory beside the first compiles little (KVX_CCACHE=0 turns that off).
# Usage: scripts/build-windows.sh [build-dir] [cmake --build arguments...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath -m "${1:-$root/build-windows}")"  # the installer step changes directory
shift || true

# fmt and nlohmann-json are used in their header-only forms from the Debian packages. Only
# those two are put on the cross compiler's include path, never /usr/include itself, whose
# glibc headers would shadow mingw's.
headers="$build/header-only"
mkdir -p "$headers"
for lib in nlohmann fmt; do
  if [ ! -d "/usr/include/$lib" ]; then
    echo "build-windows: /usr/include/$lib is missing (run scripts/setup.sh)" >&2
    exit 1
  fi
  ln -sfn "/usr/include/$lib" "$headers/$lib"
done

launcher=()
if [ "${KVX_CCACHE:-1}" != 0 ] && command -v ccache >/dev/null; then
  # Paths under the tree are hashed relative to the build directory, so that two build
  # directories side by side share their compiles; the setting is part of the build's
  # compile commands, so a build started by hand (cmake --build) shares them too.
  launcher=("-DCMAKE_CXX_COMPILER_LAUNCHER=env;CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root};ccache")
fi
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE="${KVX_WINDOWS_BUILD_TYPE:-Release}" \
  -DKVX_HEADER_ONLY_INCLUDE="$headers" \
  -DKVX_VERSION="${KVX_VERSION:-}" "${launcher[@]}" \
  -DKVX_BUILD_TOOLS=OFF -DKVX_BUILD_BENCH=OFF
cmake --build "$build" -j"${KVX_JOBS:-$(nproc)}" "$@"

# ---- the fail points: none in what ships, all of this system's in the crash-test agent ----
if [ -f "$build/kvxagent.exe" ]; then
  cmake -DBINARY="$build/kvxagent.exe" -DEXPECT=none -P "$root/cmake/check-failpoints.cmake"
fi
if [ -f "$build/kvxagent-fp.exe" ]; then
  cmake -DBINARY="$build/kvxagent-fp.exe" -DEXPECT=sources -DSOURCES="$root/src" -DSKIP=-posix \
    -P "$root/cmake/check-failpoints.cmake"
fi

# ---- the installer ----
exe="$build/kvxagent.exe"
if [ ! -f "$exe" ]; then
  echo "build-windows: $exe was not built; no installer" >&2
  exit 0
fi
for tool in wixl msibuild msiinfo; do
  if ! command -v "$tool" >/dev/null; then
    echo "build-windows: $tool is missing (run scripts/setup.sh)" >&2
    exit 1
  fi
done
# The program's version as the build has it (checked there to be an installer version).
version="$(cat "$build/version.txt")"
# The service identity as the install verb registers it, so that the two never differ.
identity="$(tr '\n' ' ' <"$root/src/common/version.h")"
constant() { sed -n "s/.*$1 = *\"\([^\"]*\)\".*/\1/p" <<<"$identity"; }
service_name="$(constant kServiceName)"
display_name="$(constant kDisplayName)"
description="$(constant kDescription)"
if [ -z "$service_name" ] || [ -z "$display_name" ] || [ -z "$description" ]; then
  echo "build-windows: the service identity was not found in src/common/version.h" >&2
  exit 1
fi
msi="$build/kvxagent-$version.msi"
rm -f "$msi"
# wixl looks files up relative to the working directory only.
(cd "$build" && wixl -a x64 -o "$msi" \
  -D Version="$version" -D ExePath=kvxagent.exe -D ServiceName="$service_name" \
  -D DisplayName="$display_name" -D Description="$description" \
  "$root/packaging/windows/kvxagent.wxs")
# What wixl does not write from the source, set in the package's tables directly:
#  - EventMessageFile as REG_EXPAND_SZ (wixl ignores Type="expandable"), as the verb writes it;
#  - the removal of the whole event-log key on uninstall (wixl has no ForceDeleteOnUninstall),
#    as the uninstall verb deletes the key, not only the values the package wrote;
#  - a failing service registration fails the installation (wixl ignores Vital="yes");
#  - a rebuilt package of the same version replaces the installed one instead of installing
#    beside it (wixl has no AllowSameVersionUpgrades): the older-versions row includes both of
#    its bounds;
#  - the recovery settings and the pre-shutdown timeout that the install verb sets (wixl has
#    no elements for them): rows of MsiServiceConfigFailureActions and MsiServiceConfig,
#    carried out by the standard action MsiConfigureServices (Windows Installer 5) after the
#    service is registered and before it is started. The values are the verb's own.
eventlog_key="SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\$service_name"
msibuild "$msi" -q "UPDATE \`Registry\` SET \`Value\` = '#%[#kvxagent.exe]' WHERE \`Name\` = 'EventMessageFile'"
msibuild "$msi" -q "INSERT INTO \`Registry\` (\`Registry\`, \`Root\`, \`Key\`, \`Name\`, \`Component_\`) VALUES ('EventLogSourceKey', 2, '$eventlog_key', '-', 'EventLogSource')"
msibuild "$msi" -q "UPDATE \`ServiceInstall\` SET \`ErrorControl\` = 32769 WHERE \`ServiceInstall\` = 'TellmarService'"
upgrade_code="$(msiinfo export "$msi" Property | tr -d '\r' | awk -F'\t' '$1 == "UpgradeCode" { print $2 }')"
if ! [[ "$upgrade_code" =~ ^\{[0-9A-F-]{36}\}$ ]]; then
  echo "build-windows: no upgrade code in $msi" >&2
  exit 1
fi
msibuild "$msi" -q "DELETE FROM \`Upgrade\` WHERE \`ActionProperty\` = 'WIX_UPGRADE_DETECTED'"
msibuild "$msi" -q "INSERT INTO \`Upgrade\` (\`UpgradeCode\`, \`VersionMin\`, \`VersionMax\`, \`Attributes\`, \`ActionProperty\`) VALUES ('$upgrade_code', '0.0.0', '$version', 769, 'WIX_UPGRADE_DETECTED')"
service_setting() { sed -n "s/.*constexpr DWORD $1 = \([0-9]*\);.*/\1/p" "$root/src/platform/service-internal.h"; }
restart_delay="$(service_setting kRestartDelayMs)"
reset_period="$(service_setting kFailureResetSeconds)"
preshutdown_timeout="$(service_setting kPreshutdownTimeoutMs)"
if [ -z "$restart_delay" ] || [ -z "$reset_period" ] || [ -z "$preshutdown_timeout" ]; then
  echo "build-windows: the recovery settings were not found in src/platform/service-internal.h" >&2
  exit 1
fi
# Event 5: on installation and on reinstallation; action 1 is a restart, after every failure.
msibuild "$msi" -q "CREATE TABLE \`MsiServiceConfigFailureActions\` (\`MsiServiceConfigFailureActions\` CHAR(72) NOT NULL, \`Name\` CHAR(255) NOT NULL, \`Event\` SHORT NOT NULL, \`ResetPeriod\` LONG, \`RebootMessage\` CHAR(255), \`Command\` CHAR(255), \`Actions\` CHAR(255), \`DelayActions\` CHAR(255), \`Component_\` CHAR(72) NOT NULL PRIMARY KEY \`MsiServiceConfigFailureActions\`)"
msibuild "$msi" -q "INSERT INTO \`MsiServiceConfigFailureActions\` (\`MsiServiceConfigFailureActions\`, \`Name\`, \`Event\`, \`ResetPeriod\`, \`Actions\`, \`DelayActions\`, \`Component_\`) VALUES ('TellmarRecovery', '$service_name', 5, $reset_period, '1[~]1[~]1', '$restart_delay[~]$restart_delay[~]$restart_delay', 'AgentExe')"
# ConfigType 7 is SERVICE_CONFIG_PRESHUTDOWN_INFO, its argument the timeout in milliseconds.
msibuild "$msi" -q "CREATE TABLE \`MsiServiceConfig\` (\`MsiServiceConfig\` CHAR(72) NOT NULL, \`Name\` CHAR(255) NOT NULL, \`Event\` SHORT NOT NULL, \`ConfigType\` SHORT NOT NULL, \`Argument\` CHAR(255), \`Component_\` CHAR(72) NOT NULL PRIMARY KEY \`MsiServiceConfig\`)"
msibuild "$msi" -q "INSERT INTO \`MsiServiceConfig\` (\`MsiServiceConfig\`, \`Name\`, \`Event\`, \`ConfigType\`, \`Argument\`, \`Component_\`) VALUES ('TellmarPreshutdown', '$service_name', 5, 7, '$preshutdown_timeout', 'AgentExe')"
msibuild "$msi" -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Condition\`, \`Sequence\`) VALUES ('MsiConfigureServices', 'VersionNT', 5850)"
# The package carries the shipped executable only, never the crash-test one.
if msiinfo export "$msi" File | grep -q 'kvxagent-fp'; then
  echo "build-windows: $msi carries the crash-test agent" >&2
  exit 1
fi
echo "build-windows: $msi"
