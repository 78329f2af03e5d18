#pragma once

namespace dravo::router {
class Context;
}

// The notices administrators publish; signed-in users receive the newest published one with
// their sign-in replies (see session.h).
namespace dravo::controller::user {

// POST /api/zarn/getnoticelist: {"page", "limit", "keywords"}, newest first, with the author's name.
void ZarnGetNoticeList(router::Context& c);
// POST /api/zarn/savenotice: texts "id" (empty to create), "title", "content", "status".
void ZarnSaveNotice(router::Context& c);
// POST /api/zarn/delnotice: {"id"} as number or text.
void ZarnDelNotice(router::Context& c);

}  // namespace dravo::controller::user
