#pragma once
// What the live test programs' main set up before the tests: the X display of the client's
// windows, and why the program could not have a network of its own (empty when it has one).

#include <string>

namespace PelmoraApp::test {

struct LiveDesktop {
    static inline std::string display;
    static inline std::string privateNetworkFailure;
};

}  // namespace PelmoraApp::test
