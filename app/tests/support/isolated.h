#pragma once
// Runs a test again in a child process of its own. FreeRDP 3.10's sound channel has a race
// of its own between its teardown and its queued data during automatic reconnection, which
// now and then crashes its thread (a use-after-free fixed upstream); the reconnection tests
// run isolated so that such a crash, recognised as a fault inside FreeRDP's client library
// (by AddressSanitizer's report, or in a build without it by the child's own note of where
// it faulted), can be told from a fault of the bridge and the test tried again.

namespace pelmora::test {

// True inside the child that runs the test's body.
bool in_isolated_child();

// From the parent: runs the current test in a child and reports the child's result as the
// test's; a crash inside FreeRDP's client library is tried again, `attempts` times in all.
void run_isolated(int attempts = 3);

}  // namespace pelmora::test

// The first statement of an isolated test's body; its fixture's SetUp does nothing unless
// in_isolated_child().
#define PELMORA_RUN_ISOLATED()                       \
    do {                                             \
        if (!::pelmora::test::in_isolated_child()) { \
            ::pelmora::test::run_isolated();         \
            return;                                  \
        }                                            \
    } while (0)
