// Loopback port services for the core supervisor: picking a free port and
// checking that a port accepts connections.
#pragma once

#include <chrono>

#include "base/error.h"

namespace velquora::platform {

// Listens on 127.0.0.1 port 0, reads the port the system assigned, closes
// the listener. The port is free now but not reserved.
base::Result<int> FreeLoopbackPort();

// Connects to 127.0.0.1:port within `timeout` and closes the connection.
base::Status ProbeLoopbackPort(int port, std::chrono::milliseconds timeout);

}  // namespace velquora::platform
