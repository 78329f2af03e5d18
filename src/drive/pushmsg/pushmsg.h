#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// Phone notices through the push relay, an outside HTTPS service that forwards each notice to the
// phone registered there under an alias. The relay's base address and bearer token are settings
// of their own, conf/push.yaml beside the main settings (`url`, `token`; token
// "PUSH_RELAY_BEARER" while unset). The token is never shown, logged or sent anywhere but to the
// relay.
namespace dravo::drive::pushmsg {

struct Settings {
  std::string url;    // scheme and host; empty: no pushes
  std::string token;  // empty: kDefaultToken
};
// The settings as the file holds them now; empty ones when it is absent or unreadable (logged).
Settings ReadSettings();
// Writes the file atomically (mode 0600); the error's text on failure.
std::optional<std::string> SaveSettings(const Settings& s);

inline constexpr const char* kDefaultToken = "PUSH_RELAY_BEARER";
// Notices waiting for the worker; one more is dropped (and logged).
inline constexpr std::size_t kQueueCapacity = 256;
// Time limit of one relay request.
inline constexpr int64_t kRequestSeconds = 5;

struct Notice {
  std::string alias;      // the recipient's push alias
  std::string machineid;  // the installation id
  std::string msg;        // the notice text
  std::string nickname;   // the sender's user name
};

// The relay's body: {"alias","machineid","msg","nickname","version"} in that order.
std::string EncodeBody(const Notice& n);

// Hands one notice to the push worker and returns at once: a sender never waits for the relay,
// and the relay is never called under a lock of the caller. The worker posts the notices one
// after another to <push.url>/api/sendjiguangpush; every failure there is logged and dropped,
// the caller is not told. False (nothing queued) when no relay address is set or the queue is
// full.
bool Push(Notice n);

// Notices queued or being sent (tests wait for it to drain).
std::size_t Pending();

}  // namespace dravo::drive::pushmsg
