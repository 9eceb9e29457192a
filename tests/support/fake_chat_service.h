#pragma once
// A stand-in for the chat-completions service on 127.0.0.1 (port chosen by
// the system). It records every request and answers each with the
// configured status and body, or holds the connection open without a word
// until Release() or the end of the service.
//
// Thread-safe: all members are guarded by mu_; the accept thread and one
// thread per connection run until the destructor joins them.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zelmo::testutil {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First value of the header, name compared ignoring case; empty if none.
  std::string Header(std::string_view name) const;
};

class FakeChatService {
 public:
  FakeChatService();
  ~FakeChatService();
  FakeChatService(const FakeChatService&) = delete;
  FakeChatService& operator=(const FakeChatService&) = delete;

  // "http://127.0.0.1:<port>/api/v1/chat/completions"
  std::string url() const;

  void Answer(int status, std::string body,
              std::string content_type = "application/json");
  // A request whose body contains `needle` gets status 200 with `body`
  // instead of the configured answer (the first such rule that matches).
  void AnswerWhenBodyHas(std::string needle, std::string body);
  // Sends the head with a Content-Length of `declared_length` and then only
  // `partial_body`, and goes silent until the client gives up.
  void AnswerThenStall(int status, std::string partial_body,
                       size_t declared_length);
  // Requests from now on get no answer until Release().
  void Hold();
  // Answers every held connection with the configured answer.
  void Release();

  int requests() const;
  RecordedRequest last() const;
  // Blocks until at least n requests have arrived.
  void WaitForRequests(int n) const;

 private:
  void AcceptLoop();
  void Serve(int fd);

  int listen_fd_ = -1;
  int stop_fd_ = -1;     // eventfd: readable once the service ends
  int release_fd_ = -1;  // eventfd: readable once held answers may go
  uint16_t port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int status_ = 200;
  std::string body_;
  std::string content_type_ = "application/json";
  std::vector<std::pair<std::string, std::string>> by_needle_;
  bool hold_ = false;
  bool stall_ = false;
  size_t declared_length_ = 0;
  int count_ = 0;
  RecordedRequest last_;
  std::vector<std::thread> conn_threads_;
  std::thread accept_thread_;
};

}  // namespace zelmo::testutil
