/*
 * Answers the REST requests from accounts, devices, tokens and sign-in codes held in memory.
 * handle() routes by path and method, turns the bearer token into its owner and passes that owner
 * to the handler; sign-in and both ways of enrolling end in register_locked, which stores the
 * device and issues a token. The maps share lock_: helpers ending in _locked expect it to be held,
 * while the look-ups take it themselves and are called here without it. An id in an account's
 * device list must have its record in devices_, so code that changes one changes the other under
 * the same hold. Callbacks run after the lock is released.
 */
#include "support/fake_service_accounts.h"

#include <sodium.h>

#include <chrono>
#include <stdexcept>
#include <variant>

#include "base/codec.h"
#include "base/json.h"
#include "protocol/identity.h"
#include "service/account.h"

namespace pelmora::test::fake {

namespace {

using F = JsonField;

// The text is twice as long as the byte count: 24 bytes give 48 characters.
std::string random_hex(size_t bytes) {
    std::vector<uint8_t> buffer(bytes);
    randombytes_buf(buffer.data(), buffer.size());
    return hex_encode(buffer);
}

// Built digit by digit as text, so leading zeros survive, as in "004217". The code is compared as
// a string later on.
std::string random_code() {
    std::string code;
    for (int i = 0; i < 6; ++i) code += static_cast<char>('0' + randombytes_uniform(10));
    return code;
}

Reply json_reply(unsigned status, std::string body) { return Reply{status, std::move(body)}; }

// The empty content type makes the server leave that header out.
Reply no_content() { return Reply{204, "", ""}; }

// Whether every object in the value has its keys in ascending byte order, each once.
bool keys_sorted(const JsonValue& value) {
    if (const auto* members = value.as_object()) {
        for (size_t i = 0; i < members->size(); ++i) {
            // The comparison is strict, so a repeated key fails just like a wrong order: "code"
            // then "email" passes, while "email" then "code" and "code" twice do not. The
            // recursion applies the rule to nested objects too, and scalars always pass.
            if (i > 0 && !((*members)[i - 1].key < (*members)[i].key)) return false;
            if (!keys_sorted((*members)[i].value)) return false;
        }
    } else if (const auto* items = value.as_array()) {
        for (const auto& item : *items) {
            if (!keys_sorted(item)) return false;
        }
    }
    return true;
}

// A request body that must be a JSON object written as the client writes it.
std::optional<JsonValue> read_body(const std::string& body) {
    // The order is checked on the whole body, including the nested "device" object, before a
    // handler reads a single field.
    auto value = parse_json(body);
    if (!value || value->as_object() == nullptr || !keys_sorted(*value)) return std::nullopt;
    return std::move(value).value();
}

// An empty list passes, so a device may have no modes.
bool known_modes(const std::vector<std::string>& modes) {
    for (const auto& mode : modes) {
        if (mode != "session" && mode != "share") return false;
    }
    return true;
}

// The device object of a verification or enrolment.
struct DeviceBody {
    std::optional<std::string> edition;
    std::vector<std::string> modes;
    std::string name;
    std::string platform;
    std::string publicKey;
    std::string signature;
};

Result<void> read_device_body(const JsonValue& value, DeviceBody& out) {
    return read_record(value, "device",
                       {
                           F::required("edition", out.edition),
                           F::required("modes", out.modes),
                           F::required("name", out.name),
                           F::required("platform", out.platform),
                           F::required("publicKey", out.publicKey),
                           F::required("signature", out.signature),
                       });
}

// Checks the device object's signature over `signed_text`; the device record on success,
// else the refusal.
std::variant<FakeDevice, Reply> checked_device(const DeviceBody& body, const std::string& signed_text) {
    // Refusals come in a fixed order: an unreadable key gives 400, then a bad signature 401, then
    // an unknown mode 400. A body with both a bad signature and a bad mode is therefore reported
    // as "bad-signature".
    auto key = DevicePublicKey::from_b64url(body.publicKey);
    if (!key) return refusal(400, "bad-public-key");
    auto signature = base64url_decode(body.signature);
    // The length has to be checked first: the verify call takes no signature length and reads
    // crypto_sign_BYTES bytes regardless.
    if (!signature || signature->size() != crypto_sign_BYTES ||
        crypto_sign_verify_detached(signature->data(),
                                    reinterpret_cast<const unsigned char*>(signed_text.data()),
                                    signed_text.size(), key->bytes().data()) != 0) {
        return refusal(401, "bad-signature");
    }
    if (!known_modes(body.modes)) return refusal(400, "bad-request");
    FakeDevice device;
    // The id comes from the key, not from a field of the client, so enrolling the same key again
    // meets the existing record in register_locked. The accountId is still empty here and is
    // filled in there.
    device.id = key->id();
    device.publicKey = body.publicKey;
    device.name = body.name;
    device.platform = body.platform;
    device.edition = body.edition;
    device.modes = body.modes;
    return device;
}

std::string verify_response(const std::string& token, const std::string& accountId,
                            const std::string& deviceId) {
    JsonWriter w;
    w.begin_object().key("token").string(token).key("accountId").string(accountId);
    w.key("deviceId").string(deviceId).end_object();
    return std::move(w).take();
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Gives nothing when a "%" is not followed by two hex digits, so "%4" at the end and "%zz" both
// fail. "a%2Fb" becomes "a/b", as 2 * 16 + 15 = 47 is the slash. A "+" stays a plus sign.
std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // The bound keeps both digits inside the text: in "%41" the index is 0 and 0 + 2 < 3
        // holds, while in "%4" it does not and -1 marks the failure.
        const int high = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

}  // namespace

// Without a "?" find returns npos, and substr then keeps the whole target.
std::string target_path(const std::string& target) { return target.substr(0, target.find('?')); }

// The first parameter with the name wins. Names are compared as sent and only the value is
// decoded. A name without "=" gives an empty string, whereas a missing name gives nothing, as does
// a value with a broken escape. Just the first "=" splits the pair, so "t=a=b" yields "a=b".
std::optional<std::string> query_parameter(const std::string& target, const std::string& name) {
    const size_t question = target.find('?');
    if (question == std::string::npos) return std::nullopt;
    std::string_view query = std::string_view(target).substr(question + 1);
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const size_t eq = pair.find('=');
        if (pair.substr(0, eq) == name) {
            return percent_decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
        }
        if (amp == std::string_view::npos) break;
        query = query.substr(amp + 1);
    }
    return std::nullopt;
}

// Expects lower-case header names, as to_request makes them. The scheme must be written exactly
// "Bearer ", whose seven characters are cut off.
std::optional<std::string> bearer_token(const std::map<std::string, std::string>& headers) {
    const auto it = headers.find("authorization");
    if (it == headers.end() || !it->second.starts_with("Bearer ")) return std::nullopt;
    return it->second.substr(7);
}

Reply refusal(unsigned status, const std::string& code) {
    JsonWriter w;
    w.begin_object().key("error").string(code).end_object();
    return json_reply(status, std::move(w).take());
}

// The order of the checks decides which refusal a client sees. The two sign-in paths need no
// token; for the rest an unknown path gives 404 before the token is looked at, and the token is
// checked before the method. So POST on /v1/devices gives 401 without a valid token and 405 with
// one.
Reply Accounts::handle(const Request& request) {
    const std::string path = target_path(request.target);
    const std::string& method = request.method;
    auto allow = [&](const char* wanted) { return method == wanted; };

    if (path == "/v1/auth/start") return allow("POST") ? start(request) : refusal(405, "method-not-allowed");
    if (path == "/v1/auth/verify")
        return allow("POST") ? verify(request) : refusal(405, "method-not-allowed");

    // The prefix test also lets in paths with further slashes; these are sorted out at the end.
    const bool known = path == "/v1/devices" || path == "/v1/devices/enroll" || path == "/v1/devices/self" ||
                       path == "/v1/account" || path.starts_with("/v1/devices/");
    if (!known) return refusal(404, "not-found");

    const auto token = bearer_token(request.headers);
    const auto who = token ? owner(*token) : std::nullopt;
    if (!who) return refusal(401, "unauthorized");

    if (path == "/v1/devices") return allow("GET") ? list(*who) : refusal(405, "method-not-allowed");
    // The fixed names must be tested before the general device path, or "enroll" and "self" would
    // be taken for device ids.
    if (path == "/v1/devices/enroll") {
        return allow("POST") ? enroll_device(request, *who) : refusal(405, "method-not-allowed");
    }
    if (path == "/v1/devices/self") {
        return allow("PATCH") ? update_self(request, *who) : refusal(405, "method-not-allowed");
    }
    if (path == "/v1/account")
        return allow("DELETE") ? delete_account(*who) : refusal(405, "method-not-allowed");
    // The segment is still percent-encoded. A literal slash in it gives 404, while an encoded one
    // passes and is decoded in remove().
    const std::string segment = path.substr(std::string("/v1/devices/").size());
    if (segment.find('/') != std::string::npos) return refusal(404, "not-found");
    return allow("DELETE") ? remove(segment, *who) : refusal(405, "method-not-allowed");
}

Reply Accounts::start(const Request& request) {
    auto body = read_body(request.body);
    std::string email;
    if (!body || !read_record(*body, "start", {F::required("email", email)})) {
        return refusal(400, "bad-request");
    }
    const std::string code = random_code();
    {
        std::lock_guard lock(lock_);
        // A new start overwrites the previous code, so only the latest one works. Spellings of the
        // address that normalise alike share one entry.
        codes_[normalize_email(email)] = code;
    }
    JsonWriter w;
    w.begin_object().key("ok").boolean(true).key("devCode").string(code).end_object();
    return json_reply(200, std::move(w).take());
}

// The lock is dropped while the signature is checked and taken again for the changes. The code is
// erased only after the device has passed, so a bad signature leaves it usable for another try.
// After a success the same code gives "invalid-code". A "device-taken" refusal comes later still,
// when the code is already spent.
Reply Accounts::verify(const Request& request) {
    auto body = read_body(request.body);
    std::string code;
    std::string email;
    DeviceBody device_body;
    const JsonValue* device_value = body ? body->find("device") : nullptr;
    if (!body || device_value == nullptr ||
        !read_record(*body, "verify", {F::required("code", code), F::required("email", email)}) ||
        !read_device_body(*device_value, device_body)) {
        return refusal(400, "bad-request");
    }
    {
        std::lock_guard lock(lock_);
        const auto it = codes_.find(normalize_email(email));
        if (it == codes_.end() || it->second != code) return refusal(401, "invalid-code");
    }
    // The client signs the e-mail exactly as it sends it.
    auto checked = checked_device(device_body, std::string(kSignInLabel) + "|" + email + "|" + code);
    if (auto* refused = std::get_if<Reply>(&checked)) return *refused;
    FakeDevice device = std::get<FakeDevice>(std::move(checked));

    std::lock_guard lock(lock_);
    codes_.erase(normalize_email(email));
    const std::string accountId = account_for_email_locked(email);
    // Copied because the device is moved away on the next line and the reply still needs its id.
    const std::string deviceId = device.id;
    auto token = register_locked(accountId, std::move(device));
    if (!token) return refusal(409, "device-taken");
    return json_reply(200, verify_response(*token, accountId, deviceId));
}

Reply Accounts::enroll_device(const Request& request, const TokenOwner& owner) {
    auto body = read_body(request.body);
    DeviceBody device_body;
    const JsonValue* device_value = body ? body->find("device") : nullptr;
    if (!body || device_value == nullptr || !read_device_body(*device_value, device_body)) {
        return refusal(400, "bad-request");
    }
    // The account id in the signed text comes from the token's owner and not from the body, so a
    // signature made for one account does not verify for another.
    auto checked = checked_device(device_body, std::string(kEnrollDeviceLabel) + "|" + owner.accountId);
    if (auto* refused = std::get_if<Reply>(&checked)) return *refused;
    FakeDevice device = std::get<FakeDevice>(std::move(checked));
    std::lock_guard lock(lock_);
    const std::string deviceId = device.id;
    auto token = register_locked(owner.accountId, std::move(device));
    if (!token) return refusal(409, "device-taken");
    return json_reply(200, verify_response(*token, owner.accountId, deviceId));
}

Reply Accounts::list(const TokenOwner& owner) {
    // Works on a copy taken under the lock. is_online takes the service's own lock, and this way
    // it is called without lock_ held.
    const std::vector<FakeDevice> listed = devices(owner.accountId);
    JsonWriter w(256);
    w.begin_object().key("devices").begin_array();
    for (const FakeDevice& device : listed) {
        w.begin_object();
        w.key("id").string(device.id).key("publicKey").string(device.publicKey);
        w.key("name").string(device.name).key("platform").string(device.platform);
        // The edition is always written, as null when there is none, while lastSeenAt is left out
        // until touch() has set it.
        w.key("edition");
        if (device.edition)
            w.string(*device.edition);
        else
            w.null();
        w.key("modes").strings(device.modes);
        w.key("online").boolean(is_online && is_online(device.id));
        if (device.lastSeenAt) w.key("lastSeenAt").integer(*device.lastSeenAt);
        w.end_object();
    }
    w.end_array().end_object();
    return json_reply(200, std::move(w).take());
}

Reply Accounts::remove(const std::string& encoded_id, const TokenOwner& owner) {
    const auto id = percent_decode(encoded_id);
    if (!id) return refusal(400, "bad-request");
    {
        std::lock_guard lock(lock_);
        auto device = devices_.find(*id);
        // A device of another account gets the same answer as one that does not exist.
        if (device == devices_.end() || device->second.accountId != owner.accountId) {
            return refusal(404, "unknown-device");
        }
        devices_.erase(device);
        // The record, the entry in the account's list and the tokens go together under one lock.
        // Leaving the id in the list would make devices() throw. A device that removes itself
        // loses the token it made this request with.
        auto& list = accounts_[owner.accountId].devices;
        std::erase(list, *id);
        std::erase_if(tokens_, [&](const auto& entry) { return entry.second.deviceId == *id; });
    }
    if (on_device_removed) on_device_removed(*id);
    return no_content();
}

// Everything is validated before the first write, so a refused update changes nothing. A field
// that was not sent keeps its value.
Reply Accounts::update_self(const Request& request, const TokenOwner& owner) {
    auto body = read_body(request.body);
    std::optional<std::string> name;
    std::optional<std::vector<std::string>> modes;
    if (!body || !read_record(*body, "update", {F::optional("modes", modes), F::optional("name", name)}) ||
        (modes && !known_modes(*modes))) {
        return refusal(400, "bad-request");
    }
    std::lock_guard lock(lock_);
    auto device = devices_.find(owner.deviceId);
    // Reached when the device was removed after handle() had looked up its token, as the lock was
    // free in between.
    if (device == devices_.end()) return refusal(404, "unknown-device");
    if (name) device->second.name = *name;
    if (modes) device->second.modes = *modes;
    return no_content();
}

Reply Accounts::delete_account(const TokenOwner& owner) {
    std::vector<std::string> removed;
    {
        std::lock_guard lock(lock_);
        auto account = accounts_.find(owner.accountId);
        if (account == accounts_.end()) return refusal(404, "not-found");
        // Copied because the callback needs the ids once the account is gone. The account itself
        // is erased last, since the removal of its codes still reads the e-mail through the
        // iterator.
        removed = account->second.devices;
        for (const auto& id : removed) devices_.erase(id);
        std::erase_if(tokens_, [&](const auto& entry) { return entry.second.accountId == owner.accountId; });
        std::erase_if(codes_, [&](const auto& entry) { return entry.first == account->second.email; });
        accounts_.erase(account);
    }
    if (on_account_deleted) on_account_deleted(owner.accountId, removed);
    return no_content();
}

// Tells three cases apart. A key unknown so far is added to the account's list; a key already in
// this account has its record replaced without a second list entry; a key of another account gives
// nothing and changes nothing. Each success issues a new token, and earlier tokens of the device
// stay valid. A replaced record also loses its lastSeenAt.
std::optional<std::string> Accounts::register_locked(const std::string& accountId, FakeDevice device) {
    device.accountId = accountId;
    auto existing = devices_.find(device.id);
    if (existing != devices_.end() && existing->second.accountId != accountId) return std::nullopt;
    if (existing == devices_.end()) accounts_[accountId].devices.push_back(device.id);
    const std::string deviceId = device.id;
    devices_[deviceId] = std::move(device);
    std::string token = random_hex(24);
    tokens_[token] = TokenOwner{accountId, deviceId};
    return token;
}

// Finds the account by its normalised address or makes one with an id such as "acct-" followed by
// 16 hex digits. Since the stored address is normalised too, it can be compared directly with the
// keys of codes_.
std::string Accounts::account_for_email_locked(const std::string& email) {
    const std::string normalized = normalize_email(email);
    for (const auto& [id, account] : accounts_) {
        if (account.email == normalized) return id;
    }
    Account account;
    account.id = "acct-" + random_hex(8);
    account.email = normalized;
    const std::string id = account.id;
    accounts_[id] = std::move(account);
    return id;
}

std::optional<TokenOwner> Accounts::owner(const std::string& token) const {
    std::lock_guard lock(lock_);
    const auto it = tokens_.find(token);
    if (it == tokens_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> Accounts::dev_code(const std::string& email) const {
    std::lock_guard lock(lock_);
    const auto it = codes_.find(normalize_email(email));
    if (it == codes_.end()) return std::nullopt;
    return it->second;
}

// The devices come in the order in which they were first registered, and an unknown account gives
// an empty list. at() relies on the list and devices_ agreeing and throws if they do not.
std::vector<FakeDevice> Accounts::devices(const std::string& accountId) const {
    std::lock_guard lock(lock_);
    std::vector<FakeDevice> out;
    const auto account = accounts_.find(accountId);
    if (account == accounts_.end()) return out;
    for (const auto& id : account->second.devices) out.push_back(devices_.at(id));
    return out;
}

std::optional<FakeDevice> Accounts::device(const std::string& deviceId) const {
    std::lock_guard lock(lock_);
    const auto it = devices_.find(deviceId);
    if (it == devices_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> Accounts::device_ids(const std::string& accountId) const {
    std::lock_guard lock(lock_);
    const auto account = accounts_.find(accountId);
    if (account == accounts_.end()) return {};
    return account->second.devices;
}

// Stores milliseconds since the Unix epoch. An unknown id is ignored rather than inserted, so a
// late call for a removed device does not bring it back.
void Accounts::touch(const std::string& deviceId) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    std::lock_guard lock(lock_);
    if (auto it = devices_.find(deviceId); it != devices_.end()) it->second.lastSeenAt = now.count();
}

// Skips the code and the signature that a sign-in needs, so a test can supply just a public key.
// It has no reply to carry a refusal, so a malformed key or one that belongs to another account
// throws std::invalid_argument.
FakeService::Enrolled Accounts::enroll(const std::string& email, const std::string& public_key_b64,
                                       const std::string& name, const std::string& platform,
                                       std::vector<std::string> modes) {
    auto key = DevicePublicKey::from_b64url(public_key_b64);
    if (!key) throw std::invalid_argument("fake service: bad public key");
    FakeDevice device;
    device.id = key->id();
    device.publicKey = public_key_b64;
    device.name = name;
    device.platform = platform;
    device.modes = std::move(modes);
    std::lock_guard lock(lock_);
    const std::string accountId = account_for_email_locked(email);
    const std::string deviceId = device.id;
    auto token = register_locked(accountId, std::move(device));
    if (!token) throw std::invalid_argument("fake service: key enrolled in another account");
    return {*token, accountId, deviceId};
}

// Removes this one token and ignores an unknown one. The device, its other tokens and its open
// connections are not touched, as no callback is called.
void Accounts::revoke_token(const std::string& token) {
    std::lock_guard lock(lock_);
    tokens_.erase(token);
}

}  // namespace pelmora::test::fake
