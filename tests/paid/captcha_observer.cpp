// Linked into the test build of the program only (dravo_testbuild), never into `dravo`: each new
// captcha's digits are written to <program folder>/captchas/<id>, where the tests read them to
// answer the captcha as a person reading the picture would.
#include <filesystem>
#include <fstream>

#include "controller/user/captcha.h"
#include "utils/paths.h"

namespace {

void Write(const std::string& id, const std::string& digits) {
  const auto dir = dravo::utils::ExeDir() / "captchas";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const auto part = dir / (id + ".part");
  std::ofstream(part) << digits;
  std::filesystem::rename(part, dir / id, ec);
}

const bool installed = [] {
  dravo::controller::user::captcha::SetObserver(&Write);
  return true;
}();

}  // namespace
