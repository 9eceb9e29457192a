/*
 * Lets a request be answered from two sides, its handler or a shutdown, with whichever empties the
 * request's Slot first sending the reply. The responder handed out shares ownership of the state
 * and slot, so it may be called after the PendingReplies object is gone.
 */
#include "zelmo/pending_replies.h"

#include <utility>
#include <vector>

namespace zelmo {

PendingReplies::PendingReplies() : state_(std::make_shared<State>()) {}

net::Responder PendingReplies::Track(net::Responder respond) {
  auto slot = std::make_shared<Slot>();
  slot->respond = std::move(respond);
  uint64_t key;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->closedWith) {
      net::HttpResponse r = *state_->closedWith;
      slot->respond(std::move(r));
      return [](net::HttpResponse) {};
    }
    key = state_->next++;
    state_->open.emplace(key, slot);
  }
  return [state = state_, slot, key](net::HttpResponse r) {
    {
      std::lock_guard<std::mutex> lock(state->mu);
      state->open.erase(key);
    }
    net::Responder respond;
    {
      std::lock_guard<std::mutex> lock(slot->mu);
      // Swapping leaves the slot empty, so a second call finds nothing to send; the reply itself
      // goes out after the lock is released.
      respond.swap(slot->respond);
    }
    if (respond) respond(std::move(r));
  };
}

size_t PendingReplies::AnswerAll(const net::HttpResponse& r) {
  std::map<uint64_t, std::shared_ptr<Slot>> open;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // Set under the same lock as the swap, so a concurrent Track either lands in the map taken
    // here or sees closedWith; none falls between.
    state_->closedWith = r;
    open.swap(state_->open);
  }
  size_t answered = 0;
  for (auto& [key, slot] : open) {
    net::Responder respond;
    {
      std::lock_guard<std::mutex> lock(slot->mu);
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
