/*
 * Checks a queue of request records that are kept in the order they were added and found by an id.
 * Add gives out the id and writes it into the caller's record, while the queue holds a separate
 * copy, so later changes reach it only through Update or UpdateIfStatus. Ids count up from 1 to
 * 999999 and start over, whether or not an older record still uses the number. An event can be
 * tied to an id with Watch, and is then set when that record is written or removed. Each test has
 * its own queue, so its ids begin at 1.
 */
#include <gtest/gtest.h>

#include "engine/TranQueue.h"
#include "platform/Event.h"

namespace {

CRequest Record(const std::string& clientId, int status = TRANSTATUS_NEW) {
  CRequest r;
  r.m_strClientId = clientId;
  r.m_nStatus = status;
  return r;
}

std::vector<int> Ids(const CRequestList& list) {
  std::vector<int> ids;
  for (const CRequest& r : list) ids.push_back(r.m_nQueueId);
  return ids;
}

}  // namespace

TEST(TranQueue, AddStampsTheCallersRecordAndQueuesAnEqualCopy) {
  CTranQueue queue;
  CRequest r = Record("10.0.0.1:0007");
  queue.Add(r);
  EXPECT_EQ(r.m_nQueueId, 1);
  CRequest out;
  ASSERT_TRUE(queue.GetById(1, out));
  EXPECT_EQ(out.m_nQueueId, 1);
  EXPECT_EQ(out.m_strClientId, "10.0.0.1:0007");
  EXPECT_EQ(queue.GetCount(), 1);
}

TEST(TranQueue, IdsWrapFrom999999To1AndSurviveRemoveAll) {
  CTranQueue queue;
  CRequest r;
  // Uses up ids 1 to 999998. Removing each record at once keeps the queue short and shows that a
  // freed id is not given out again before the wrap.
  for (int i = 0; i < CTranQueue::kMaxQueueId - 1; ++i) {
    queue.Add(r);
    queue.Remove(r.m_nQueueId);
  }
  queue.Add(r);
  EXPECT_EQ(r.m_nQueueId, 999999);
  queue.Add(r);
  EXPECT_EQ(r.m_nQueueId, 1) << "never 0, never 1000000";
  queue.RemoveAll();
  EXPECT_EQ(queue.GetCount(), 0);
  queue.Add(r);
  EXPECT_EQ(r.m_nQueueId, 2) << "RemoveAll does not restart the numbering";
}

TEST(TranQueue, UnknownIdsChangeNothing) {
  CTranQueue queue;
  CRequest a = Record("a");
  queue.Add(a);
  // The marker text would be lost if a failed lookup wrote to its output.
  CRequest out = Record("untouched");
  EXPECT_FALSE(queue.GetById(7, out));
  EXPECT_EQ(out.m_strClientId, "untouched");
  EXPECT_FALSE(queue.Update(7, Record("b")));
  EXPECT_FALSE(queue.Remove(7));
  CRequestList all;
  queue.CopyAll(all);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all.front().m_strClientId, "a");
}

TEST(TranQueue, UpdateReplacesEveryFieldOfTheEntry) {
  CTranQueue queue;
  CRequest r = Record("a");
  queue.Add(r);
  r.m_nStatus = TRANSTATUS_REPLY_READY;
  r.m_HostData.strRawHostReply = "reply";
  ASSERT_TRUE(queue.Update(r.m_nQueueId, r));
  CRequest out;
  ASSERT_TRUE(queue.GetById(r.m_nQueueId, out));
  EXPECT_EQ(out.m_nStatus, TRANSTATUS_REPLY_READY);
  EXPECT_EQ(out.m_HostData.strRawHostReply, "reply");
  EXPECT_EQ(queue.GetCount(), 1);
}

TEST(TranQueue, GetByIdsKeepsQueueOrderSkipsMissingIdsAndEmptiesTheList) {
  CTranQueue queue;
  for (int i = 0; i < 6; ++i) {
    CRequest r = Record("c" + std::to_string(i));
    queue.Add(r);  // ids 1..6
  }
  queue.Remove(4);
  CRequestList out;
  // A leftover in the output list must vanish, since GetByIds replaces the content instead of
  // appending.
  out.push_back(Record("stale"));
  queue.GetByIds({5, 2, 4, 42}, out);
  EXPECT_EQ(Ids(out), (std::vector<int>{2, 5})) << "queue order, removed and unknown ids missing";
  queue.GetByIds({}, out);
  EXPECT_TRUE(out.empty());
}

TEST(TranQueue, GetByIdsStopsOnceItHoldsAsManyRecordsAsIds) {
  // After a wrap an old and a new record can share an id; the walk ends at the count.
  CTranQueue queue;
  CRequest r = Record("old");
  queue.Add(r);  // id 1
  // The fillers take ids 2 to 999999 while the old record keeps id 1, so the next Add wraps onto
  // an id still in use.
  for (int i = 1; i < CTranQueue::kMaxQueueId; ++i) {
    CRequest filler;
    queue.Add(filler);
    queue.Remove(filler.m_nQueueId);
  }
  CRequest again = Record("new");
  queue.Add(again);
  ASSERT_EQ(again.m_nQueueId, 1);
  CRequestList out;
  // One id is asked for, so the walk stops at the first match and the newer record with the same
  // id is not returned.
  queue.GetByIds({1}, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out.front().m_strClientId, "old");
  CRequest first;
  ASSERT_TRUE(queue.GetById(1, first));
  EXPECT_EQ(first.m_strClientId, "old") << "first match wins";
}

TEST(TranQueue, RemovingTheOnlyEntryLeavesAnEmptyQueueThatNumbersOn) {
  CTranQueue queue;
  CRequest r;
  queue.Add(r);
  ASSERT_TRUE(queue.Remove(1));
  EXPECT_EQ(queue.GetCount(), 0);
  CRequestList out;
  out.push_back(r);
  queue.CopyAll(out);
  EXPECT_TRUE(out.empty()) << "CopyAll empties the caller's list first";
  queue.Add(r);
  EXPECT_EQ(r.m_nQueueId, 2);
  EXPECT_EQ(queue.GetCount(), 1);
}

TEST(TranQueueWatch, UpdateAndRemoveOfAWatchedRecordSetItsOwnersEventOnly) {
  CTranQueue queue;
  CRequest mine, other;
  queue.Add(mine);
  queue.Add(other);
  platform::CEvent changed(true);
  // The queue is given a pointer and sets this very event, so the event has to live as long as the
  // watch.
  queue.Watch(mine.m_nQueueId, &changed);

  EXPECT_TRUE(queue.Update(other.m_nQueueId, other));
  EXPECT_FALSE(queue.Remove(12345));
  EXPECT_FALSE(changed.IsSet()) << "another record's change";

  mine.m_nStatus = TRANSTATUS_REPLY_READY;
  EXPECT_TRUE(queue.Update(mine.m_nQueueId, mine));
  EXPECT_TRUE(changed.IsSet()) << "update";
  // Reset after each step, so that the next check sees only its own change. The watch itself
  // stays: it fires again for the later write and the removal.
  changed.Reset();
  // The queued status is TRANSTATUS_REPLY_READY, not the expected TRANSTATUS_SENT, so nothing is
  // written and no event is set.
  EXPECT_FALSE(queue.UpdateIfStatus(mine.m_nQueueId, TRANSTATUS_SENT, mine));
  EXPECT_FALSE(changed.IsSet()) << "a compare-and-write that did not write";
  EXPECT_TRUE(queue.UpdateIfStatus(mine.m_nQueueId, TRANSTATUS_REPLY_READY, mine));
  EXPECT_TRUE(changed.IsSet()) << "compare-and-write";
  changed.Reset();
  EXPECT_TRUE(queue.Remove(mine.m_nQueueId));
  EXPECT_TRUE(changed.IsSet()) << "remove";
}

TEST(TranQueueWatch, UnwatchAndRemoveAllEndEveryWatchOfTheEvent) {
  CTranQueue queue;
  CRequest a, b;
  queue.Add(a);
  queue.Add(b);
  platform::CEvent changed(true);
  queue.Watch(a.m_nQueueId, &changed);
  queue.Watch(b.m_nQueueId, &changed);
  // Unwatch goes by event, not by id, so one call ends both watches.
  queue.Unwatch(&changed);
  queue.Update(a.m_nQueueId, a);
  queue.Remove(b.m_nQueueId);
  EXPECT_FALSE(changed.IsSet());

  queue.Watch(a.m_nQueueId, &changed);
  queue.RemoveAll();
  EXPECT_TRUE(changed.IsSet()) << "the owner must look again when its records are gone";
  changed.Reset();
  // Numbering went on after RemoveAll, so the record returns with id 3, which nobody watches.
  queue.Add(a);
  queue.Update(a.m_nQueueId, a);
  EXPECT_FALSE(changed.IsSet());
}
