/*
 * Each tracked request has a slot that holds its responder until someone swaps it out; whoever
 * gets a non-empty one sends the answer. The closure from Track empties its own slot, AnswerAll
 * the slots still in the map. Responders are called with no lock held.
 */
#include "zelmo/pending_replies.h"

#include <optional>
#include <utility>
#include <vector>

namespace zelmo {

PendingReplies::PendingReplies() : state_(std::make_shared<State>()) {}

net::Responder PendingReplies::Track(net::Responder respond) {
  auto slot = std::make_shared<Slot>();
  std::optional<net::HttpResponse> closed;
  uint64_t key = 0;
  {
    MutexLock lock(&state_->mu);
    closed = state_->closedWith;
    if (!closed) {
      key = state_->next++;
      state_->open.emplace(key, slot);
      MutexLock slotLock(&slot->mu);  // after State::mu, as everywhere
      slot->respond = std::move(respond);
    }
  }
  if (closed) {
    respond(std::move(*closed));
    return [](net::HttpResponse) {};
  }
  // Holds the state by shared_ptr, so it still works once the PendingReplies is destroyed.
  return [state = state_, slot, key](net::HttpResponse r) {
    {
      MutexLock lock(&state->mu);
      state->open.erase(key);
    }
    net::Responder respond;
    {
      MutexLock lock(&slot->mu);
      respond.swap(slot->respond);
    }
    if (respond) respond(std::move(r));
  };
}

size_t PendingReplies::AnswerAll(const net::HttpResponse& r) {
  std::map<uint64_t, std::shared_ptr<Slot>> open;
  {
    MutexLock lock(&state_->mu);
    // Set under the same lock as the swap, so a request is either in the swapped map or sees
    // closedWith in Track.
    state_->closedWith = r;
    open.swap(state_->open);
  }
  size_t answered = 0;
  for (auto& [key, slot] : open) {
    net::Responder respond;
    {
      MutexLock lock(&slot->mu);
      respond.swap(slot->respond);
    }
    if (respond) {
      respond(r);
      ++answered;
    }
  }
  return answered;
}

}  // namespace zelmo
