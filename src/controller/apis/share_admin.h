#pragma once

namespace dravo::router {
class Context;
}

// The administrators' side of sharing: every share of every user, cancelling any one share, and
// the abuse reports filed by visitors of share pages (POST, JSON bodies).
namespace dravo::controller::apis {

void GetAllShare(router::Context& c);   // /api/set/share (administrator token)
void CancelShare(router::Context& c);   // /api/set/cancelshare (administrator token)

void AddNewReport(router::Context& c);        // /api/addreport (public)
void ZarnGetReportList(router::Context& c);   // /api/zarn/getreportlist (administrator token)
void ZarnSaveReport(router::Context& c);      // /api/zarn/savereport (administrator token)
void ZarnDelReport(router::Context& c);       // /api/zarn/delreport (administrator token)

}  // namespace dravo::controller::apis
