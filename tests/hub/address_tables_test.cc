// The per-address bounds on tables: alive at once and made per minute.

#include "hub/address_tables.h"

#include <gtest/gtest.h>

#include <vector>

namespace zelmo::hub {
namespace {

using Clock = AddressTables::Clock;
using std::chrono::seconds;

// Setting perMinute to 0 switches the rate bound off, so the refusal of the third table can come
// from nothing but the alive bound of 2.
TEST(AddressTables, AliveTablesAreBoundedAndGiveTheirSlotBack) {
  AddressTables t({.alive = 2, .perMinute = 0});
  const Clock::time_point now = Clock::now();
  std::vector<AddressTicket> held(2);
  EXPECT_EQ(t.Take("10.0.0.1", now, &held[0]), AddressRefusal::kNone);
  EXPECT_EQ(t.Take("10.0.0.1", now, &held[1]), AddressRefusal::kNone);
  AddressTicket third;
  EXPECT_EQ(t.Take("10.0.0.1", now, &third), AddressRefusal::kTooManyAlive);
  // Another address has its own bound.
  EXPECT_EQ(t.Take("10.0.0.2", now, &third), AddressRefusal::kNone);
  held.pop_back();  // one table of the first address ends
  AddressTicket again;
  EXPECT_EQ(t.Take("10.0.0.1", now, &again), AddressRefusal::kNone);
  EXPECT_EQ(t.AliveOf("10.0.0.1"), 2);
}

TEST(AddressTables, TablesMadePerMinuteAreBoundedEvenWhenTheyEnd) {
  AddressTables t({.alive = 0, .perMinute = 3});
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < 3; ++i) {
    // The ticket dies at the end of each pass, so no table is alive when the fourth is asked for.
    // The three takes still count.
    AddressTicket gone;  // made and at once destroyed
    EXPECT_EQ(t.Take("a", start, &gone), AddressRefusal::kNone) << i;
  }
  AddressTicket fourth;
  EXPECT_EQ(t.Take("a", start + seconds(59), &fourth),
            AddressRefusal::kTooManyPerMinute);
  // The three takes were at start. At 59 seconds they still fill the bound of 3; at 60 they have
  // left the window.
  EXPECT_EQ(t.Take("a", start + seconds(60), &fourth), AddressRefusal::kNone);
}

TEST(AddressTables, UnknownAddressesAndZeroBoundsAreNotBounded) {
  AddressTables bounded({.alive = 1, .perMinute = 1});
  AddressTables unbounded({.alive = 0, .perMinute = 0});
  std::vector<AddressTicket> held(100);
  for (auto& h : held) {
    // Both calls write the same ticket. A hundred takes pass a bound of 1 because the address is
    // empty, and pass for "b" because both bounds are 0.
    EXPECT_EQ(bounded.Take("", Clock::now(), &h), AddressRefusal::kNone);
    EXPECT_EQ(unbounded.Take("b", Clock::now(), &h), AddressRefusal::kNone);
  }
}

}  // namespace
}  // namespace zelmo::hub
