// Connect errors: every core error case to its code, every code to its title, sentence and
// action, and the one text of a failed account deletion.

#include <gtest/gtest.h>

#include <stdexcept>

#include "PelmoraCore/core_error.h"
#include "connect_error.h"
#include "l10n.h"
#include "support/printers.h"

namespace PelmoraKit {
namespace {

using PelmoraCore::CoreError;

// Pins the mapping from a failure to what the user is shown, in two stages: ConnectErrors::code
// turns an error into a negative number, and describe turns that number into a ConnectError.
// Tables of cases drive both stages, and the code tests pass errors by value and as exception_ptr,
// so both forms have to agree. The deletion test stands apart: it takes one message as reference
// and compares the others with it.
struct CodeCase {
    CoreError error;
    int32_t code;
};

TEST(ConnectErrors, EveryCoreCaseHasItsCode) {
    // The signaling rows show that the reason is matched as a whole and with its case: "offline"
    // and "unknown-target" give -11, while "Offline", the empty reason and other text fall to -7.
    const CodeCase cases[] = {
        {CoreError::IceTimeout(), -1},
        {CoreError::Ice("no pair"), -2},
        {CoreError::PeerAuth(), -3},
        {CoreError::BadPassword(), -4},
        {CoreError::Locked(), -5},
        {CoreError::Rejected("not-allowed"), -6},
        {CoreError::Signaling("offline"), -11},
        {CoreError::Signaling("unknown-target"), -11},
        {CoreError::Signaling("no welcome"), -7},
        {CoreError::Signaling("Offline"), -7},
        {CoreError::Signaling(""), -7},
        {CoreError::Io("broken pipe"), -8},
        {CoreError::Protocol("bad frame"), -9},
        {CoreError::Closed(), -10},
        {CoreError::HostBusy(), -12},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ConnectErrors::code(c.error), c.code) << c.error.what();
        EXPECT_EQ(ConnectErrors::code(std::make_exception_ptr(c.error)), c.code) << c.error.what();
    }
}

TEST(ConnectErrors, AnythingElseIsADroppedConnection) {
    EXPECT_EQ(ConnectErrors::code(std::runtime_error("cancelled")), -8);
    EXPECT_EQ(ConnectErrors::code(std::make_exception_ptr(std::runtime_error("cancelled"))), -8);
    // An int does not derive from std::exception, so a handler for that type alone would let it
    // escape.
    EXPECT_EQ(ConnectErrors::code(std::make_exception_ptr(42)), -8);
    // Rethrowing a null exception_ptr is undefined behaviour, so null has to be sorted out before
    // any rethrow.
    EXPECT_EQ(ConnectErrors::code(std::exception_ptr()), -8);
    EXPECT_EQ(ConnectErrors::describe(ConnectErrors::code(std::runtime_error("x"))),
              ConnectErrors::describe(ConnectErrors::code(CoreError::Io("x"))));
}

struct DescribeCase {
    int32_t code;
    const char* title;
    const char* body;
    ConnectAction action;
};

TEST(ConnectErrors, EveryCodeHasItsTextsAndAction) {
    const char* failed = "Connect_Failed_Title";
    // The last three rows lie outside the known range of -12 to -1. They borrow the
    // dropped-connection texts but keep their own number: describe(-13) still carries -13.
    const DescribeCase cases[] = {
        {-12, failed, "Connect_Busy", ConnectAction::retry},
        {-11, failed, "Connect_Offline", ConnectAction::retry},
        {-10, failed, "Connect_Dropped", ConnectAction::retry},
        {-9, failed, "Connect_Dropped", ConnectAction::retry},
        {-8, failed, "Connect_Dropped", ConnectAction::retry},
        {-7, failed, "Connect_ServiceDown", ConnectAction::retry},
        {-6, failed, "Connect_Refused", ConnectAction::none},
        {-5, failed, "Connect_Locked", ConnectAction::none},
        {-4, "Connect_Password_Title", "Connect_Password", ConnectAction::enterHostPassword},
        {-3, failed, "Connect_Identity", ConnectAction::none},
        {-2, failed, "Connect_Unreachable", ConnectAction::retry},
        {-1, failed, "Connect_Unreachable", ConnectAction::retry},
        {0, failed, "Connect_Dropped", ConnectAction::retry},
        {-13, failed, "Connect_Dropped", ConnectAction::retry},
        {INT32_MIN, failed, "Connect_Dropped", ConnectAction::retry},
    };
    for (const auto& c : cases) {
        // The extra parentheses keep the preprocessor from splitting the braced initializer at its
        // commas.
        EXPECT_EQ(ConnectErrors::describe(c.code), (ConnectError{c.code, c.title, c.body, c.action}));
    }
}

TEST(ConnectErrors, EqualityTakesEveryField) {
    EXPECT_EQ(ConnectErrors::describe(-11), ConnectErrors::describe(-11));
    // A copy that differs in its action alone, so an equality that skipped this field would fail
    // here.
    ConnectError other = ConnectErrors::describe(-11);
    other.action = ConnectAction::none;
    EXPECT_NE(other, ConnectErrors::describe(-11));
    // The same texts under two codes stay two errors.
    EXPECT_NE(ConnectErrors::describe(-9), ConnectErrors::describe(-8));
}

TEST(DeleteAccountError, OneTextForEveryFailure) {
    const QString text =
        DeleteAccountError::message(std::make_exception_ptr(CoreError::Signaling("service: down")));
    EXPECT_EQ(text, DeleteAccountError::message(std::make_exception_ptr(CoreError::Rejected("http-500"))));
    EXPECT_EQ(text, DeleteAccountError::message(std::make_exception_ptr(std::runtime_error("other"))));
    EXPECT_EQ(text, L10n::text("Settings_DeleteAccountFailed"));
    // A lookup that merely handed back its key would satisfy the check above; this one rules that
    // out.
    EXPECT_NE(text, QString("Settings_DeleteAccountFailed"));
}

}  // namespace
}  // namespace PelmoraKit
