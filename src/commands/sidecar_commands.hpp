// The engine commands. They run as tasks of the runtime (the router's Task
// entries) and may run at the same time as each other and as connect and
// disconnect; the supervisor's own lock is the only coordination.
#pragma once

#include <string_view>

#include "commands/router.hpp"
#include "core/sidecar.hpp"

namespace zentor::commands {

// The reply form of a supervisor status: {"status": "running", "error": null}.
json::Ordered status_response(const core::SidecarStatus& status);

inline constexpr std::string_view kIntegrityNotAvailable =
    "Integrity check not yet available \u2014 binary not bundled";

// Arguments: `configPath` (text, null or absent), `tunMode` (boolean, null or
// absent: false). Replies "Sidecar started" or the supervisor's error text.
Reply start_sidecar(const Call& call);
// Replies "Sidecar stopped" or the supervisor's error text (not running).
Reply stop_sidecar(const Call& call);
// `configPath` as for start; stop (result ignored), 500 ms, start with the TUN
// flag of the last start. Replies "Sidecar restarted" or the start's error text.
Reply restart_sidecar(const Call& call);
// Replies the status as status_response.
Reply sidecar_status(const Call& call);
// Makes no check: replies kIntegrityNotAvailable (the start itself refuses an
// engine whose digest differs).
Reply verify_sidecar_integrity(const Call& call);
// true or false, or the check's error text.
Reply check_tun_capability(const Call& call);
// null, or the error text; may show the administrator prompt and wait for it.
Reply ensure_tun_capability(const Call& call);

}  // namespace zentor::commands
