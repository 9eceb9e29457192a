#pragma once
// Environment set-up shared by the rule generation tests.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/json_write.h"
#include "support/fake_chat_service.h"

namespace zelmo::testutil {

inline constexpr char kTestKey[] = "sk-or-test-0123456789";

// A chat-completions answer whose first choice carries `content`.
inline std::string ChatAnswer(std::string_view content) {
  std::string b =
      R"({"id":"gen-1","choices":[{"index":0,"message":{"role":"assistant","content":)";
  AppendJsonString(b, content);
  b += "}}]}";
  return b;
}

// Points the generator at a fresh fake service with a key set, the default
// model and the default time-out; undoes it afterwards.
class FakeServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* proxy : {"http_proxy", "HTTP_PROXY", "https_proxy",
                              "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      unsetenv(proxy);
    }
    setenv("OPENROUTER_URL", fake_.url().c_str(), 1);
    setenv("OPENROUTER_API_KEY", kTestKey, 1);
    unsetenv("OPENROUTER_MODEL");
    unsetenv("ZELMO_LLM_TIMEOUT_MS");
  }
  void TearDown() override {
    unsetenv("OPENROUTER_URL");
    unsetenv("OPENROUTER_API_KEY");
    unsetenv("OPENROUTER_MODEL");
    unsetenv("ZELMO_LLM_TIMEOUT_MS");
  }

  FakeChatService fake_;
};

}  // namespace zelmo::testutil
