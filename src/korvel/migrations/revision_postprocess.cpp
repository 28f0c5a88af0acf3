#include "korvel/migrations/revision_postprocess.hpp"

namespace korvel::migrations {

RevisionPostProcessOutcome post_process_revision(const RevisionPostProcessRequest& request) {
  (void)request;
  RevisionPostProcessOutcome outcome;
  outcome.formatted = true;
  return outcome;
}

}  // namespace korvel::migrations
