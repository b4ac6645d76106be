#pragma once
// A network of the test process's own: a new user and network namespace in which only the
// loopback interface exists (and is up). A Core made with its default options gathers ICE
// candidates on every interface; inside this namespace that is 127.0.0.1 alone, so nothing
// leaves the machine.

#include <string>

namespace pelmora::test {

// Moves the calling process into its own user and network namespace with loopback up.
// It must run before the process starts its second thread; once inside, later calls succeed
// at once. Returns "" on success, else why it could not (the caller skips its test).
[[nodiscard]] std::string enter_private_network();

}  // namespace pelmora::test
