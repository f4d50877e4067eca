// The operator commands over the filed receipts, as the executable runs them: they read
// config.ini and nothing else of a running agent, and work beside one. Each returns the exit
// code: 2 when the command cannot run (bad arguments, no configuration, lock held).
#pragma once

#include "commands/commands.h"

namespace kvx::records {

/// "requeue" with the arguments after it (commands/requeue.h).
int requeueCommand(const RecordsContext& ctx);

/// "reconcile" with the arguments after it (commands/reconcile.h); asks the terminal's
/// journal with --journal.
int reconcileCommand(const RecordsContext& ctx);

}  // namespace kvx::records
