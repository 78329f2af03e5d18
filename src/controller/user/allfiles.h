#pragma once

namespace dravo::router {
class Context;
}

// The all-files browser: administrators look into any folder of any personal drive or team
// library and open any file, whoever owns it. The administrator guard is the only gate.
namespace dravo::controller::user {

// POST /api/set/allfilelist: one folder's entries ("libid" empty or "0": personal files, across
// every drive; otherwise library files, across every library).
void GetAllFileList(router::Context& c);
// GET /api/set/preview/:fileid: a redirect to the entry's signed link or to the office preview.
void GetAllFilePreview(router::Context& c);

}  // namespace dravo::controller::user
