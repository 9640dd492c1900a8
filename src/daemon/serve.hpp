// quelmar-search as the daemon: start-up (volumes loaded one after another, the shared state built), the
// accept loop over the server endpoint until "STOP" or a termination signal, and the stop. Runs on the
// calling (main) thread; every connection is handled on a thread of its own.
#pragma once

#include <cstddef>
#include <string_view>

namespace norvex {

// At most this many connections are handled at once; a new one closes the connection that has waited
// longest for its request line, or is refused when every connection is being answered.
inline constexpr ptrdiff_t kMaxConnectionThreads = 256;

// Runs the daemon for the root given on the command line until "STOP", SIGTERM or SIGINT; the process's
// exit status: 0 after a stop (also when another daemon of ours or root's already serves the name), 1 when
// a test variable comes with an invalid test pipe suffix, when no volume could be loaded, when another
// user holds the socket's name, or when the endpoint's security could not be built. Connection threads
// may still run when it returns, so the caller ends the process without running static destructors.
int serve_daemon(std::string_view root);

}  // namespace norvex
