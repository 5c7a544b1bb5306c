// The discovered-host list and the request tickets.
#include <gtest/gtest.h>

#include "comms/datawire/ActiveRequestList.h"
#include "comms/datawire/HostList.h"
#include "comms/transport/TransportEvents.h"

namespace {

// Both tests drive their list from a single thread, with no host behind it. The host list goes
// through empty, two-host and one-host sets, the ticket list through its full number range, a stop
// and a clear. The ticket test shares the process-wide stop event, so it resets it before and
// after use.
TEST(HostList, MovesOnAlternatesAndStartsOverAfterSetHosts) {
  CHostList list;
  std::string host = "untouched";
  EXPECT_FALSE(list.SetHosts("", ""));
  EXPECT_FALSE(list.GetCurrent(host));
  EXPECT_FALSE(list.Next(host));
  EXPECT_EQ(host, "untouched");

  ASSERT_TRUE(list.SetHosts("A", "B"));
  EXPECT_TRUE(list.GetCurrent(host));
  EXPECT_EQ(host, "A");
  EXPECT_TRUE(list.Next(host));
  EXPECT_EQ(host, "B");
  EXPECT_TRUE(list.GetCurrent(host));
  EXPECT_EQ(host, "B");  // the position stays for later callers
  EXPECT_TRUE(list.Next(host));
  EXPECT_EQ(host, "A");

  ASSERT_TRUE(list.SetHosts("C", ""));
  EXPECT_TRUE(list.GetCurrent(host));
  EXPECT_EQ(host, "C");
  EXPECT_TRUE(list.Next(host));
  EXPECT_EQ(host, "C");  // one host: Next gives it again

  ASSERT_TRUE(list.SetHosts("", "D"));
  EXPECT_TRUE(list.GetCurrent(host));
  EXPECT_EQ(host, "D");
}

TEST(ActiveRequestList, TicketsWrapRefuseWhileStoppingAndUnregisterOnce) {
  g_ValueLinkStopEvent.Reset();
  CActiveRequestList list;
  EXPECT_EQ(list.Register(), 1u);
  // Ticket 1 stays registered while 2 to 999999 are each taken and returned at once, so the count
  // is still 1 when the numbers run out.
  for (uint32_t i = 2; i <= CActiveRequestList::kMaxTicket; ++i) list.Unregister(list.Register());
  EXPECT_EQ(list.GetCount(), 1);
  EXPECT_EQ(list.Register(), 1u);  // 999999 is followed by 1
  EXPECT_EQ(list.GetCount(), 2);
  EXPECT_TRUE(list.Unregister(1));  // only the first of the two
  EXPECT_EQ(list.GetCount(), 1);
  EXPECT_FALSE(list.Unregister(0));

  g_ValueLinkStopEvent.Set();
  // A refusal returns 0 and uses up no number: the last Register gives 2, right after the second
  // 1.
  EXPECT_EQ(list.Register(), 0u);
  EXPECT_EQ(list.GetCount(), 1);
  g_ValueLinkStopEvent.Reset();

  EXPECT_FALSE(list.WaitForEmpty(0));
  list.RemoveAll();
  EXPECT_TRUE(list.WaitForEmpty(0));
  EXPECT_FALSE(list.Unregister(1));
  EXPECT_EQ(list.Register(), 2u);  // numbering carries on
}

}  // namespace
