#pragma once

namespace dravo::router {
class Context;
}

// Image hosting: a configuration binds a title to a folder of one of the user's drives; pictures
// uploaded through it land in the folder's month sub-folder under a stored name of their own and
// get a hosted-file row whose serial keys the public link /tc/<serial>[/<name>]. Every route
// under /api/tuchuang needs the right "cantuchuang".
namespace dravo::controller::apis::tuchuang {

// POST /api/tuchuang/gettuchuanglist
void GetTuchuangList(router::Context& c);
// POST /api/tuchuang/savetuchuang
void SaveTuchuang(router::Context& c);
// POST /api/tuchuang/settuchuangdef
void SetTuchuangDef(router::Context& c);
// POST /api/tuchuang/deltuchuang
void DeleteTuchuang(router::Context& c);
// POST /api/tuchuang/settuchuangoutput
void SetTuchuangOutput(router::Context& c);

// POST /api/tuchuang/createfile
void CreateTuchuangFile(router::Context& c);
// POST /api/tuchuang/uploadfilechunk (multipart form)
void UploadTuchuangFileChunk(router::Context& c);
// PUT /api/tuchuang/putfilechunk (raw body; failures answer HTTP 203)
void PutTuchuangFileChunk(router::Context& c);
// POST /api/tuchuang/complatefileupload
void ComplateTuchuangFileUpload(router::Context& c);

// GET /tc/:tcsn and /tc/:tcsn/:name (no sign-in)
void GetPublicTuchuang(router::Context& c);
// POST /api/tuchuang/gettuchuangfile
void GetTuchuangFiles(router::Context& c);
// POST /api/tuchuang/deletefiles
void DeleteTuchuangFiles(router::Context& c);
// POST /api/tuchuang/getgrouplist
void GetTuchuangGroupList(router::Context& c);
// POST /api/tuchuang/savegroup
void SaveTuchuangGroup(router::Context& c);
// POST /api/tuchuang/delgroup
void DelTuchuangGroup(router::Context& c);
// POST /api/tuchuang/addtogroup
void AddTuchuangToGroup(router::Context& c);
// POST /api/tuchuang/removefromgroup
void RemoveTuchuangFromGroup(router::Context& c);

}  // namespace dravo::controller::apis::tuchuang
