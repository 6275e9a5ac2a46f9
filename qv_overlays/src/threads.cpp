#include "qv_overlays/src/host.h"

namespace qv::host {

// Stand-in until the tick and overlay threads exist: nothing to start, nothing to wait for.
void run_supervisor(std::shared_ptr<HostShared>, RunningFlag) {}

}  // namespace qv::host
