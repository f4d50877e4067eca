// Free names for files that must never replace another: a claimed, recovered or filed
// INP file whose name is taken gets "~2", "~3", ... before its extension, so that it
// keeps its extension (and is still picked up as an INP file).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "platform/fs.h"

namespace kvx {

/// The n-th alternative of a file name: "R0001.INP" -> "R0001~2.INP" for n = 2; n < 2
/// gives the name itself. A name without an extension gets the suffix at its end.
std::string alternativeName(std::string_view name, int n);

/// Places a file in `dir` under `name` or, when that is taken, under the first free
/// alternative: `place` is tried with each path that `taken` (if given) does not declare
/// unusable, until it succeeds or fails other than with ErrorKind::Exists. Returns the path
/// used; fails with the first other error of `place`, or the last Exists error after 9999
/// alternatives.
Expected<std::string> placeUnderFreeName(const std::string& dir, const std::string& name,
                                         const std::function<bool(const std::string& path)>& taken,
                                         const std::function<Expected<void>(const std::string& path)>& place);

/// Moves `from` into `dir`, under `name` or, when that is taken, under the first free
/// alternative. `taken` may declare further names unusable (side files of an earlier
/// filing). Returns the path used. Fails with the move's error (NotFound when the source
/// is gone); gives up after 9999 alternatives. `sync` as for platform::renameNoReplace.
Expected<std::string> moveToFreeName(const std::string& from, const std::string& dir,
                                     const std::string& name,
                                     const std::function<bool(const std::string& path)>& taken = {},
                                     platform::MoveSync sync = platform::MoveSync::Now);

}  // namespace kvx
