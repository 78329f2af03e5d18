#include "controller/apis/hosted_images.h"

#include <ctime>
#include <optional>

#include "controller/database/unit.h"
#include "router/http/error.h"

namespace dravo::controller::apis {

using router::HttpError;

std::string AddHostedImage(database::Executor& db, int64_t uid, int64_t tcid, const std::string& file_id,
                           const std::string& name) {
  auto tc = database::OrFail("图床错误", [&] { return tuchuang::FindTuchuang(db, uid, tcid); });
  if (!tc) throw HttpError("图床错误");
  return database::OrFail("添加图床失败",
                          [&] { return tuchuang::InsertHostedFile(db, uid, tc->id, file_id, name, std::time(nullptr)); });
}

}  // namespace dravo::controller::apis
