#pragma once

namespace dravo::router {
class Context;
}

// Storage policies: where and how file content is kept, the default policy's options text, and
// the policy picker.
namespace dravo::controller::user {

// The Graph base stored on China-cloud OneDrive policies. The global cloud's Graph base and both
// sign-in hosts come from the `onedrive` settings.
inline constexpr const char* kOneDriveChinaGraph = "https://microsoftgraph.chinacloudapi.cn/v1.0";
// The REST host every Upyun policy talks to.
inline constexpr const char* kUpyunApiHost = "v0.api.upyun.com";
// Shown in place of a stored OneDrive refresh token: the page only asks whether one is there.
inline constexpr const char* kSecretMarker = "******";

// POST /api/set/getploylist: stored secrets are never sent.
void GetPloyList(router::Context& c);
// POST /api/set/saveploy: adds (no "id") or edits a policy; an empty secret keeps the stored one.
void SavePloy(router::Context& c);
// POST /api/set/setploydef
void SetPloyDef(router::Context& c);
// POST /api/set/delploy
void DelPloy(router::Context& c);
// POST /api/set/resetploythumb
void ResetPloyThumb(router::Context& c);
// POST /api/set/getpublicploy
void GetPublicPloyList(router::Context& c);

}  // namespace dravo::controller::user
