// Keeps end-to-end tests off the host's network: each test process that calls this gets a
// private network namespace with only a loopback interface, so the viewer's fixed port 2015
// neither clashes with a viewer running on the host nor with tests running in parallel.
#pragma once

namespace testing_support {

// Enters a private network namespace with loopback up. Returns false when that is not allowed
// (not root, or no namespaces); the caller then shares the host's network.
bool enter_private_network();

// Whether this process entered one: only there may a test change the network.
bool in_private_network();

}  // namespace testing_support
