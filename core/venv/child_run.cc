#include "core/venv/child_run.h"

namespace quillon::venv {

proc::ProcessOutcome RunChild(const proc::ProcessSpec& spec, ChildGraces graces) {
  proc::ProcessSpec run = spec;
  run.leftover_grace = graces.after_exit;
  run.kill_grace = graces.term_to_kill;
  return proc::RunProcess(run);
}

}  // namespace quillon::venv
