#pragma once

namespace dravo::router {
class Context;
}

// The offline-download routes behind the administrator guard: a user reaches one when a group of
// theirs holds its rule. Every read and write of downloads is limited to the caller.
namespace dravo::controller::apis::aria2 {

// POST /api/aria2/add, /api/aria2/list, /api/aria2/testaria2
void AddNewDownload(router::Context& c);
void GetAria2List(router::Context& c);
void TestAria2Rpc(router::Context& c);

// POST /api/aria2/setstart, setpause, setcancel, selectfiles, retryzhuancun
void SetAria2Start(router::Context& c);
void SetAria2Pause(router::Context& c);
void SetAria2Cancel(router::Context& c);
void SetAria2Select(router::Context& c);
void RetryAria2Zhuancun(router::Context& c);

// POST /api/zarn/getaria2list, savearia2, delaria2, connectaria2
void ZarnGetAria2List(router::Context& c);
void ZarnSaveAria2(router::Context& c);
void ZarnDelAria2(router::Context& c);
void ZarnConnectAria2(router::Context& c);

}  // namespace dravo::controller::apis::aria2
