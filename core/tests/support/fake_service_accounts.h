#pragma once
// The fake account service's records and REST endpoints, apart from any transport: accounts,
// devices, bearer tokens and sign-in codes, behind one lock.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_service.h"

namespace pelmora::test::fake {

struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
};

struct Reply {
    unsigned status = 200;
    std::string body;
    std::string content_type = "application/json";
};

// Who a bearer token belongs to.
struct TokenOwner {
    std::string accountId;
    std::string deviceId;
};

// The path of a target (before "?") and the value of one query parameter (percent-decoded;
// none when absent or badly encoded).
std::string target_path(const std::string& target);
std::optional<std::string> query_parameter(const std::string& target, const std::string& name);
// The token of an "Authorization: Bearer …" header.
std::optional<std::string> bearer_token(const std::map<std::string, std::string>& headers);
// A refusal in the ErrorBody form.
Reply refusal(unsigned status, const std::string& code);

class Accounts {
public:
    // What the transport does after a change; called outside the lock.
    std::function<void(const std::string& deviceId)> on_device_removed;
    std::function<void(const std::string& accountId, const std::vector<std::string>& deviceIds)>
        on_account_deleted;

    Reply handle(const Request& request);

    [[nodiscard]] std::optional<TokenOwner> owner(const std::string& token) const;
    [[nodiscard]] std::optional<std::string> dev_code(const std::string& email) const;
    [[nodiscard]] std::vector<FakeDevice> devices(const std::string& accountId) const;
    [[nodiscard]] std::optional<FakeDevice> device(const std::string& deviceId) const;
    // The ids of the account's devices in enrolment order.
    [[nodiscard]] std::vector<std::string> device_ids(const std::string& accountId) const;
    // Marks a device as seen now (the signaling connection does so on connect and close).
    void touch(const std::string& deviceId);
    // Whether a device is online: asked of the transport when the list is written.
    std::function<bool(const std::string& deviceId)> is_online;

    FakeService::Enrolled enroll(const std::string& email, const std::string& public_key_b64,
                                 const std::string& name, const std::string& platform,
                                 std::vector<std::string> modes);
    void revoke_token(const std::string& token);

private:
    struct Account {
        std::string id;
        std::string email;
        std::vector<std::string> devices;  // ids in enrolment order
    };

    Reply start(const Request& request);
    Reply verify(const Request& request);
    Reply enroll_device(const Request& request, const TokenOwner& owner);
    Reply list(const TokenOwner& owner);
    Reply remove(const std::string& encoded_id, const TokenOwner& owner);
    Reply update_self(const Request& request, const TokenOwner& owner);
    Reply delete_account(const TokenOwner& owner);

    // Adds or replaces the device in the account; a fresh token for it, or nothing when the
    // key belongs to another account. Lock held.
    std::optional<std::string> register_locked(const std::string& accountId, FakeDevice device);
    std::string account_for_email_locked(const std::string& email);

    mutable std::mutex lock_;
    std::map<std::string, std::string> codes_;   // guarded: normalised e-mail -> code
    std::map<std::string, Account> accounts_;    // guarded: by id
    std::map<std::string, FakeDevice> devices_;  // guarded: by id
    std::map<std::string, TokenOwner> tokens_;   // guarded
};

}  // namespace pelmora::test::fake
