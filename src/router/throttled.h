#pragma once

namespace dravo::router {

// The refusal of a guess while too many were made, or while too many are being judged; also of
// a slow password hash while as many as the server runs at once are running and waiting.
inline constexpr const char* kTooManyTries = "尝试次数过多，请稍后再试";

}  // namespace dravo::router
