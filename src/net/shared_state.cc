#include "net/shared_state.h"

#include <vector>

namespace zelmo::net {

uint64_t NextConnectionId() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1);
}

uint64_t SharedState::Register(std::weak_ptr<Closable> session) {
  uint64_t id = NextConnectionId();
  std::lock_guard<std::mutex> lock(mu_);
  sessions_.emplace(id, std::move(session));
  return id;
}

void SharedState::Unregister(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  sessions_.erase(id);
}

void SharedState::CloseAll() {
  std::vector<std::shared_ptr<Closable>> live;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [id, weak] : sessions_)
      if (auto s = weak.lock()) live.push_back(std::move(s));
  }
  // Outside the lock: a session may unregister while we close it.
  for (auto& s : live) s->CloseSoon();
}

void SharedState::ReportFailure(Status failure) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!failure_) failure_ = std::move(failure);
  cv_.notify_all();
}

Status SharedState::WaitFailure() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return failure_.has_value(); });
  return *failure_;
}

}  // namespace zelmo::net
