// -v / --verbose: each request to a controller on standard error — its command and options, the
// answer's status and header, the time taken — seen where the server hands it to the connection.
#pragma once

#include <string>

namespace zelio {

// Puts, for this process, a connection component in front of the real one that writes every
// request and answer to standard error. Call once before any session opens; the component runtime
// must be initialised on this thread.
bool ShowRequests(std::string* why);

}  // namespace zelio
