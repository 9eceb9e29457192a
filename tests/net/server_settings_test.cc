// The environment settings of a deployed server and their defaults.
#include "net/server_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "common/settings.h"

namespace zelmo::net {
namespace {

// Sets one variable for the scope, then restores what was there.
class ScopedEnv {
 public:
  // A null value unsets the variable. The old value is copied into a string because the pointer
  // from getenv may not survive the setenv that follows.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  // A variable that was unset is unset again rather than left empty, since the settings can treat
  // the two differently.
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Only a plain whole number in range is used, and 0 counts as one. A negative, empty, padded,
// suffixed or too large value gives the default of 15000, not an error.
TEST(ServerSettingsTest, ValuesFromTheEnvironmentOrTheDefaults) {
  struct Case {
    const char* value;  // nullptr: unset
    int want;           // of ZELMO_WS_PING_MS
  } cases[] = {
      {nullptr, 15000}, {"2500", 2500},  {"0", 0},      {"-1", 15000},
      {"", 15000},      {"12ms", 15000}, {" 5", 15000}, {"99999999999", 15000},
  };
  for (const auto& c : cases) {
    // Lives for one row, so the variable is back to its earlier state before the next row sets it.
    ScopedEnv env("ZELMO_WS_PING_MS", c.value);
    EXPECT_EQ(WithEnvironmentSettings({}).ws_ping_interval_ms, c.want)
        << (c.value ? c.value : "(unset)");
  }
  // Unset explicitly, so that a value in the environment of whoever runs the tests cannot stand in
  // for the default.
  ScopedEnv ping("ZELMO_WS_PING_MS", nullptr);
  ScopedEnv dead("ZELMO_WS_DEAD_MS", nullptr);
  ScopedEnv conns("ZELMO_MAX_CONNS_PER_ADDR", "12");
  ScopedEnv http("ZELMO_HTTP_REQUEST_TIMEOUT_MS", nullptr);
  ServerOptions base;
  base.static_root = "/srv/static";
  const ServerOptions o = WithEnvironmentSettings(base);
  EXPECT_EQ(o.ws_dead_after_ms, 30000);
  EXPECT_EQ(o.max_conns_per_addr, 12u);
  EXPECT_EQ(o.http_request_timeout_ms, 10000);
  EXPECT_EQ(o.static_root, "/srv/static");  // the rest is kept
}

// Each row pairs a variable with the option it fills through a pointer to member, so one loop
// checks them all. Defaults are in bytes: 1u << 20 is 1048576.
TEST(ServerSettingsTest, BoundsOnHeldBytes) {
  struct Case {
    const char* name;
    size_t ServerOptions::*field;
    size_t def;
  } cases[] = {
      {"ZELMO_WS_QUEUE_BYTES", &ServerOptions::max_queue_bytes, 1u << 20},
      {"ZELMO_INCOMING_BYTES", &ServerOptions::max_in_bytes, 256u << 20},
      {"ZELMO_INCOMING_BYTES_PER_ADDR", &ServerOptions::max_in_bytes_per_addr,
       32u << 20},
      {"ZELMO_OUTGOING_BYTES", &ServerOptions::max_out_bytes, 512u << 20},
      {"ZELMO_OUTGOING_BYTES_PER_ADDR", &ServerOptions::max_out_bytes_per_addr,
       64u << 20},
  };
  for (const auto& c : cases) {
    {
      ScopedEnv env(c.name, nullptr);
      EXPECT_EQ(WithEnvironmentSettings({}).*c.field, c.def) << c.name;
    }
    // The largest value the settings table accepts (above 4 GiB where it
    // goes so far), and 0 where 0 means no bound.
    const settings::Setting& row = settings::Get(c.name);
    // Taken from the settings table itself, so the test follows when a maximum there changes. A
    // value cut to 32 bits on its way to the option would show up here.
    std::vector<std::string> values = {std::to_string(row.max)};
    if (!row.zero.empty()) values.push_back("0");
    for (const std::string& v : values) {
      ScopedEnv env(c.name, v.c_str());
      EXPECT_EQ(WithEnvironmentSettings({}).*c.field, std::stoull(v))
          << c.name << "=" << v;
    }
  }
  ScopedEnv deadline("ZELMO_WS_MESSAGE_TIMEOUT_MS", nullptr);
  EXPECT_EQ(WithEnvironmentSettings({}).ws_message_timeout_ms, 15000);
}

// Unset and empty differ here. With 3 instances an unset list becomes the loopback proxies, but an
// empty one stays empty. One instance, or no count, gives an empty default, and a list that is
// given is used unchanged.
TEST(ServerSettingsTest, TrustedProxiesDefaultToLoopbackInACluster) {
  struct Case {
    const char* instances;  // ZELMO_INSTANCES; nullptr: unset
    const char* proxies;    // ZELMO_TRUSTED_PROXIES; nullptr: unset
    std::string want;
  } cases[] = {
      {nullptr, nullptr, ""},
      {"1", nullptr, ""},
      {"3", nullptr, std::string(kLoopbackProxies)},
      {"3", "", ""},  // set empty: nobody
      {nullptr, "10.0.0.0/8", "10.0.0.0/8"},
  };
  for (const auto& c : cases) {
    // Both variables are set or unset for every row, so neither the caller's environment nor the
    // row before has a say.
    ScopedEnv instances("ZELMO_INSTANCES", c.instances);
    ScopedEnv proxies("ZELMO_TRUSTED_PROXIES", c.proxies);
    EXPECT_EQ(WithEnvironmentSettings({}).trusted_proxies, c.want)
        << (c.instances ? c.instances : "-") << " "
        << (c.proxies ? c.proxies : "-");
  }
}

}  // namespace
}  // namespace zelmo::net
