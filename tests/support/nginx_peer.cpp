#include "support/nginx_peer.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>

namespace dravo::test {

namespace {

std::string Config(const std::string& dir, int port, int upstream) {
  const std::string p = std::to_string(port), u = std::to_string(upstream);
  return
      // In the foreground, so that the handle's process is the master and ends the workers.
      "daemon off;\n"
      "worker_processes 1;\n"
      "worker_rlimit_nofile 16384;\n" +
      std::string(::geteuid() == 0 ? "user root;\n" : "") +
      "pid " + dir + "/nginx.pid;\n"
      "error_log " + dir + "/error.log;\n"
      "events { worker_connections 8192; }\n"
      "http {\n"
      "  access_log off;\n"
      "  client_body_temp_path " + dir + "/body;\n"
      "  proxy_temp_path " + dir + "/proxy;\n"
      "  fastcgi_temp_path " + dir + "/fastcgi;\n"
      "  uwsgi_temp_path " + dir + "/uwsgi;\n"
      "  scgi_temp_path " + dir + "/scgi;\n"
      "  client_max_body_size 0;\n"
      "  map $http_upgrade $connection_upgrade { default upgrade; '' ''; }\n"
      "  upstream dravo { server 127.0.0.1:" + u + "; keepalive 32; }\n"
      "  server {\n"
      "    listen 127.0.0.1:" + p + " backlog=4096;\n"
      "    location / {\n"
      "      proxy_pass http://dravo;\n"
      "      proxy_http_version 1.1;\n"
      "      proxy_set_header Host $host;\n"
      "      proxy_set_header X-Real-IP $remote_addr;\n"
      "      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
      "      proxy_set_header Upgrade $http_upgrade;\n"
      "      proxy_set_header Connection $connection_upgrade;\n"
      "      proxy_buffering off;\n"
      "      proxy_request_buffering off;\n"
      "      proxy_read_timeout 300s;\n"
      "    }\n"
      "  }\n"
      "}\n";
}

}  // namespace

NginxPeer::NginxPeer(int upstream) {
  if (!HaveProgram("nginx")) {
    reason_ = "nginx is not installed";
    return;
  }
  const std::string dir = dir_.str();
  // The workers may run as another user: the folder must be theirs to enter.
  std::filesystem::permissions(dir_.path(), std::filesystem::perms::all, std::filesystem::perm_options::add);
  // Another test's peer may take the picked port first: then this one exits and a new port is tried.
  for (int attempt = 0; attempt < 3 && !ok_; ++attempt) {
    port_ = FreePort();
    WriteFile(dir_.path() / "nginx.conf", Config(dir, port_, upstream));
    try {
      utils::Subprocess::Options opts;
      opts.stderr_path = dir + "/stderr.log";
      opts.die_with_parent = true;
      proc_ = utils::Subprocess::Start({"nginx", "-p", dir, "-e", dir + "/error.log", "-c", dir + "/nginx.conf"}, opts);
    } catch (const std::exception& e) {
      reason_ = std::string("nginx did not start: ") + e.what();
      return;
    }
    ok_ = WaitForOwnPort(proc_->pid(), port_, std::chrono::seconds(10));
    if (!ok_) proc_.reset();
  }
  if (!ok_) reason_ = "nginx did not listen on its port: " + ReadFile(dir_.path() / "error.log");
}

NginxPeer::~NginxPeer() {
  // SIGTERM is nginx's fast stop: the master ends its workers before it exits.
  if (proc_) proc_->stop(std::chrono::seconds(5));
}

}  // namespace dravo::test
