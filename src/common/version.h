#pragma once

namespace kvx {

inline constexpr const char* kVersion = "1.0.11";
inline constexpr const char* kServiceName = "Tellmar";
inline constexpr const char* kDisplayName = "Tellmar - Automatic Fiscal Invoice Processing";
inline constexpr const char* kDescription =
    "Monitors directory for K-PORT NX INP files and processes fiscal invoices via KVX API";

}  // namespace kvx
