/*
 * Records sent frames in a vector and answers the queries of a hub from fixed values, with ids
 * drawn from an atomic counter when the test gives none.
 */
#include "support/fake_conn.h"

#include <atomic>
#include <utility>

namespace zelmo::testutil {
namespace {

// Far above the small ids that tests give by hand.
std::atomic<uint64_t> next_id{1u << 20};

}  // namespace

FakeConn::FakeConn() : id_(next_id++) {}

FakeConn::FakeConn(uint64_t id, std::string version)
    : id_(id), version_(std::move(version)) {}

Status FakeConn::Send(std::string text) {
  // A failed send leaves frames as they were.
  if (fail) return Error("use of closed network connection");
  frames.push_back(std::move(text));
  return Status::Ok();
}

std::string FakeConn::QueryValue(std::string_view name) const {
  return name == "v" ? version_ : "";
}

std::vector<std::string> FakeConn::Take() { return std::exchange(frames, {}); }

}  // namespace zelmo::testutil
