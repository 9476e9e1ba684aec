// Keeps end-to-end tests off the host's network: each test process that calls this gets a
// private network namespace with only a loopback interface, so the viewer's fixed port 2015
// neither clashes with a viewer running on the host nor with tests running in parallel.
#pragma once

namespace testing_support {

// Enters a private network namespace with loopback up; an ordinary user, whose process may not
// make one alone, gets it inside a user namespace of its own. Call before any thread starts.
// Returns false when the system allows neither; the caller then shares the host's network.
bool enter_private_network();

// Whether this process entered one: only there may a test change the network. The process keeps
// the right to do so (CAP_NET_ADMIN over that namespace) until it starts another program.
bool in_private_network();

// Whether this process entered one as root: only then do the programs it starts keep the right to
// capture packets and change the firewall there.
bool root_in_private_network();

}  // namespace testing_support
