#pragma once
// A server on a free loopback port for one test, with a scratch static
// root that the test fills.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "net/http_server.h"

namespace zelmo::net {

// A fresh directory under the system temp dir, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("zelmo-net-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

  void Write(const std::string& rel, const std::string& content) const {
    auto p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

 private:
  std::filesystem::path path_;
};

// Starts opts' server on ":0" once routes are set; stops it on scope exit.
inline std::unique_ptr<HttpServer> StartServer(
    std::unique_ptr<HttpServer> server) {
  Status s = server->Listen(":0");
  EXPECT_TRUE(s.ok()) << s.message();
  s = server->Start();
  EXPECT_TRUE(s.ok()) << s.message();
  return server;
}

}  // namespace zelmo::net
