// main() of the end-to-end test programs: every test process gets its own network (see
// isolation.h) before any test runs.
#include <gtest/gtest.h>

#include <cstdio>

#include "support/isolation.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!testing_support::enter_private_network())
    std::fprintf(stderr, "note: no private network namespace; using the host's port 2015\n");
  return RUN_ALL_TESTS();
}
