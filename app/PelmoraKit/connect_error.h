#pragma once
// What the user sees when opening a tunnel fails: never the core's own text, but a small
// negative code, a title and a sentence (localisation keys) and the action to offer.
// `ConnectErrors::code` reduces any error to the code, `describe` turns the code into the
// `ConnectError`. Pure functions, callable from any thread.

#include <QString>

#include <cstdint>
#include <exception>
#include <string>

namespace PelmoraKit {

enum class ConnectAction {
    none,               // nothing but closing
    retry,              // the same connection can be tried again
    enterHostPassword,  // the host wants its password: ask for it instead of failing
};

struct ConnectError {
    int32_t code = 0;  // from ConnectErrors::code
    QString titleKey;
    QString bodyKey;
    ConnectAction action = ConnectAction::none;

    // For logs and test output: "-11 Connect_Offline retry".
    [[nodiscard]] std::string describe() const;

    friend bool operator==(const ConnectError&, const ConnectError&) = default;
};

class ConnectErrors {
public:
    ConnectErrors() = delete;

    // The code of a core error by its case (-1 … -12); -8 for anything that is not one.
    [[nodiscard]] static int32_t code(const std::exception& error);
    // The same for a caught error; an empty pointer counts as not a core error.
    [[nodiscard]] static int32_t code(const std::exception_ptr& error);

    // The title, sentence and action for `code`, which the result keeps; an unknown code
    // reads as a dropped connection that may be retried.
    [[nodiscard]] static ConnectError describe(int32_t code);
};

class DeleteAccountError {
public:
    DeleteAccountError() = delete;

    // The one text shown for a failed account deletion, whatever the failure.
    [[nodiscard]] static QString message(const std::exception_ptr& error);
};

}  // namespace PelmoraKit
