#pragma once

#include <string>

// The pending e-mail code of an address: one six-digit code per address in the cache store under
// "Yanzhengma" + address, for 600 seconds. Shared by registration, password reset, the signed-in
// password change and payout details, and the e-mail binding of outside sign-ins.
namespace dravo::controller::user::emailcode {

inline constexpr int kLifetimeSeconds = 600;
// Wrong codes tolerated before the pending code is deleted.
inline constexpr int kMaxWrongTries = 5;
// Codes that may be mailed to one address within kLifetimeSeconds.
inline constexpr int kMaxSendsPerWindow = 5;

// A new code from the secure random source: 100000 to 999998.
std::string NewCode();

// A cache store that cannot answer makes each of these throw drive::cache::Unavailable (the
// server's failure), never a refusal of the code.

// Counts one send for the address; false when the address already had kMaxSendsPerWindow sends
// within the window (nothing should be mailed then).
bool AllowSend(const std::string& email);

// Stores the code as the pending code of the address, replacing an earlier one and its count of
// wrong tries.
void Store(const std::string& email, const std::string& code);

// True when a pending code exists for the address and equals `code` (compared in constant time).
// A wrong code counts against the pending one; after the kMaxWrongTries-th no code is accepted
// until a new one is stored. Each guess is reserved before it is compared, so that codes sent
// together are judged no more than kMaxWrongTries times.
bool Check(const std::string& email, const std::string& code);

// Mails a new code of `kind` (the mail text) with `subject` to the address and, once the mail
// went out, keeps it as the pending code. Throws utils::HttpError with the reply: too many
// sends or "验证码发送失败".
void Send(const std::string& email, const std::string& kind, const std::string& subject);

// Deletes the pending code (after the operation that accepted it has written its changes).
void Remove(const std::string& email);

}  // namespace dravo::controller::user::emailcode
