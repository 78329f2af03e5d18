/*
 * Installs this executable as a systemd service and drives it by running systemctl. Install writes
 * the text from UnitText to UnitPath, and every verb goes through Systemctl, which turns a
 * timeout, a nonzero exit or an exception into an error text; nullopt means success. Install and
 * Uninstall stop at the first step that reports an error and end with a daemon-reload, so that
 * systemd sees the changed unit files.
 */
#include "server/service.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "utils/subprocess.h"
#include "utils/utils.h"

namespace dravo::server {

namespace {

// The link names the running executable by its full path, whatever the current directory; if it
// cannot be read, the bare command name stands in.
std::string SelfPath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("dravo") : p.string();
}

bool OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest = path;
  while (!rest.empty()) {
    auto colon = rest.find(':');
    // An empty entry between two colons gives an empty dir, so the name is looked up in the
    // current directory, as PATH is usually read.
    std::filesystem::path dir(std::string(rest.substr(0, colon)));
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (::access((dir / name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace

Manager::Manager(Definition def) : def_(std::move(def)) {
  const char* dir = std::getenv("DRAVO_SYSTEMD_DIR");
  dir_ = dir && *dir ? dir : "/etc/systemd/system";
}

std::filesystem::path Manager::UnitPath() const { return dir_ / (def_.name + ".service"); }

// With RestartSec=5, ten failing starts fit into the 120 seconds when each cycle takes under 12,
// that is, when the program ends within about 7 seconds of starting; slower failures go on being
// retried. WorkingDirectory is set because systemd would otherwise start the service in the root
// directory.
std::string Manager::UnitText() const {
  std::string exe = SelfPath();
  return "[Unit]\n"
         "Description=" + def_.description + "\n"
         "ConditionFileIsExecutable=" + exe + "\n"
         // After the network, and after a database or cache server of this machine when there
         // is one (ordering only: a unit that is not there changes nothing).
         "After=network-online.target mariadb.service mysql.service redis-server.service\n"
         "Wants=network-online.target\n"
         // A start that keeps failing (a missing settings file, a database that refuses) gives
         // up after ten tries in two minutes instead of looping.
         "StartLimitIntervalSec=120\n"
         "StartLimitBurst=10\n"
         "\n"
         "[Service]\n"
         "ExecStart=" + exe + "\n"
         "ExecReload=/bin/kill -HUP $MAINPID\n"
         "WorkingDirectory=" + def_.working_dir + "\n"
         "Restart=always\n"
         "RestartSec=5\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

utils::Error Manager::Available() const {
  if (!OnPath("systemctl")) return std::string("service manager not found: systemctl is not on PATH");
  return std::nullopt;
}

utils::Error Manager::Systemctl(const std::string& verb) const {
  std::vector<std::string> argv = {"systemctl", verb};
  // daemon-reload concerns the whole manager and takes no unit name.
  if (verb != "daemon-reload") argv.push_back(def_.name + ".service");
  try {
    auto r = utils::RunProgram(argv, std::chrono::seconds(120));
    if (r.timed_out) return "systemctl " + verb + ": timed out";
    if (r.exit_code != 0) {
      std::string err = r.err.empty() ? r.out : r.err;
      while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
      return "\"systemctl " + verb + "\" failed: exit status " + std::to_string(r.exit_code) +
             (err.empty() ? "" : ", " + err);
    }
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

utils::Error Manager::Install() {
  auto unit = UnitPath();
  std::error_code ec;
  // An existing unit file is left untouched, so edits made to it by hand are not lost.
  if (std::filesystem::exists(unit, ec)) return "Init already exists: " + unit.string();
  // The error code is not looked at here: if the folder is missing, opening the file fails and the
  // stream test below reports it.
  std::filesystem::create_directories(dir_, ec);
  std::ofstream out(unit, std::ios::binary | std::ios::trunc);
  out << UnitText();
  // Closed before the test, so that a write that fails only on flushing is caught too.
  out.close();
  if (!out) return "cannot write " + unit.string();
  std::filesystem::permissions(unit, std::filesystem::perms(0644), ec);
  if (auto err = Systemctl("enable")) return err;
  return Systemctl("daemon-reload");
}

utils::Error Manager::Start() { return Systemctl("start"); }
utils::Error Manager::Stop() { return Systemctl("stop"); }
utils::Error Manager::Restart() { return Systemctl("restart"); }

utils::Error Manager::Uninstall() {
  // Disabled while the file is still there, since systemctl reads its [Install] section to find
  // the links to remove. A running service is not stopped by this.
  if (auto err = Systemctl("disable")) return err;
  std::error_code ec;
  // remove returns false with no error code when the file is already gone, which counts as
  // success.
  if (!std::filesystem::remove(UnitPath(), ec) && ec) return "remove " + UnitPath().string() + ": " + ec.message();
  return Systemctl("daemon-reload");
}

}  // namespace dravo::server
