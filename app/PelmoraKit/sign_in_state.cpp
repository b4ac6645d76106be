/*
 * Makes sign-in values through named factories, as the constructor pairing kind and address is
 * private.
 */
#include "sign_in_state.h"

namespace PelmoraKit {

SignInState SignInState::signedOut() { return {}; }

SignInState SignInState::codeSent(QString email) { return SignInState(Kind::codeSent, std::move(email)); }

SignInState SignInState::signedIn() { return SignInState(Kind::signedIn, {}); }

}  // namespace PelmoraKit
