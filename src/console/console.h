// The administration console: a browser application (ui/ in the source tree) compiled into
// the binary and served by the service itself, so nothing is read from disk or fetched from
// the network when it runs.
//
// Register(engine) adds GET routes to the engine:
//   - /ui answers ui/index.html;
//   - /ui/<path> answers the file ui/<path> for every file under ui/ (no directory listings;
//     other paths under /ui get the router's 404).
// Each answer carries its file's content type, "Cache-Control: no-cache" and the headers that
// confine the page: a Content-Security-Policy that admits only the console's own scripts,
// styles and API (no inline script or style, no other origin, no framing),
// "X-Content-Type-Options: nosniff", "Referrer-Policy: no-referrer" and
// "X-Frame-Options: DENY". The routes carry no authentication: the files hold no data; the
// page asks for the administrator key and sends it with each API call.
// The handlers only copy static bytes and run on the network threads.
#pragma once

#include "http/http.h"

namespace console {

// The Content-Security-Policy sent with every console file.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

void Register(http::Engine& engine);

}  // namespace console
