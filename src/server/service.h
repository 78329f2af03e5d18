#pragma once

#include <filesystem>
#include <string>

#include "utils/error.h"

// The operating system's service manager (systemd, driven with `systemctl`).
namespace dravo::server {

struct Definition {
  std::string name;          // "Dravonet": the unit is <name>.service
  std::string display_name;  // "Dravonet Service"
  std::string description;   // "Dravonet网盘工具"
  std::string working_dir;   // the current directory of the command
};

class Manager {
 public:
  // The unit folder is DRAVO_SYSTEMD_DIR when set, else /etc/systemd/system.
  explicit Manager(Definition def);

  // Why no service manager can be driven here ("systemctl" not found), or nullopt.
  utils::Error Available() const;
  // Writes the unit file (running this executable without arguments), enables it and reloads.
  utils::Error Install();
  utils::Error Start();
  utils::Error Stop();
  utils::Error Restart();
  // Disables the unit, removes its file and reloads.
  utils::Error Uninstall();

  std::filesystem::path UnitPath() const;
  std::string UnitText() const;

 private:
  utils::Error Systemctl(const std::string& verb) const;
  Definition def_;
  std::filesystem::path dir_;
};

}  // namespace dravo::server
