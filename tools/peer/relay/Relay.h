#pragma once
// The relay role of wirelet-peer: a proxy between clients and one destination
// that carries the 124-byte frames over UDP (a socket onward per client) or
// TCP (a connection onward per client, the stream cut into frames), and
// impairs them on the way as the impairment engine decides.

#include "tools/peer/PeerCore.h"

#include <string>

namespace peer {

// Runs the relay to its end and returns the exit status: 0 when --timeout
// found it idle, 130 on SIGINT or SIGTERM. A failure (a name that does not
// resolve, a port in use) prints its message and ends it with its status;
// the counts are reported in every case.
int RunRelay(const Options& options, const std::string& program);

} // namespace peer
