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
#include "support/temp_dir.h"

namespace zelmo::net {

using testutil::TempDir;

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
