// Keeps end-to-end tests off the host's network: each test process that calls this gets a
// private network namespace with only a loopback interface, so the viewer's fixed port 2015
// neither clashes with a viewer running on the host nor with tests running in parallel.
#pragma once

namespace testing_support {

// Enters a private network namespace with loopback up. Returns false when that is not allowed
// (not root, or no namespaces); the caller then shares the host's network.
bool enter_private_network();

// Whether enter_private_network succeeded in this process: it runs as root, alone on its loopback,
// so it may capture and change the firewall without touching the host.
bool in_private_network();

}  // namespace testing_support
