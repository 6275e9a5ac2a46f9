/* Compiles the engine's C interface as C, so the header stays usable from C callers. */
#include "capture/engine/qv_capture.h"

_Static_assert(sizeof(QvAuthStatus) == 2401, "QvAuthStatus is 2,401 bytes");
_Static_assert(sizeof(QvCaptureDiagnostics) == 656, "QvCaptureDiagnostics is 656 bytes");
_Static_assert(offsetof(QvCaptureDiagnostics, pending_limit_reached) == 332,
               "pending_limit_reached sits at 332");
_Static_assert(sizeof(QvFuelConfig) == 24, "QvFuelConfig is 24 bytes");
