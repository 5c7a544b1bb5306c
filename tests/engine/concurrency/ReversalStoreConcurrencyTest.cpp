// The reversal store changed by many threads at once, its writes shared among them: every
// change is on the disk (committed, as a second connection sees it) when its call returns,
// and the rows read back after a reopen are the ones memory held.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "engine/reversal/ReversalStore.h"
#include "platform/Thread.h"
#include "tests/support/TempFolder.h"

namespace {

CRequest Reversal(int n) {
  CRequest r;
  r.m_nTranCode = TRAN_REVERSAL;
  r.m_nReversedTranCode = TRAN_SALE;
  r.m_nStatus = TRANSTATUS_NEW;
  r.m_nRequestState = REQSTATE_ACCEPTED;
  r.m_strAcctNo = "6006490000" + std::to_string(100000 + n);
  r.m_strPurchaseAmount = "1250";
  r.m_nReversalAttempts = 1;
  return r;
}

// A connection of its own to the store file, as another process would read it.
class CStoreReader {
public:
  explicit CStoreReader(const std::string& file) {
    sqlite3_open_v2(file.c_str(), &m_db, SQLITE_OPEN_READONLY, nullptr);
  }
  ~CStoreReader() { sqlite3_close(m_db); }
  CStoreReader(const CStoreReader&) = delete;
  CStoreReader& operator=(const CStoreReader&) = delete;

  // The row's state on the disk, "" when there is none.
  std::string State(uint64_t id) {
    sqlite3_stmt* statement = nullptr;
    std::string state;
    if (sqlite3_prepare_v2(m_db, "SELECT state FROM reversals WHERE id=?1", -1, &statement, nullptr) == SQLITE_OK) {
      sqlite3_bind_int64(statement, 1, static_cast<sqlite3_int64>(id));
      if (sqlite3_step(statement) == SQLITE_ROW)
        state = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
    return state;
  }

private:
  sqlite3* m_db = nullptr;
};

}  // namespace

TEST(ReversalStoreConcurrency, EveryChangeIsOnTheDiskWhenItsCallReturns) {
  testsupport::CTempFolder dir;
  const SReversalStorePaths paths{dir.File("ReversalStore.db"), dir.File("ReversalStore.key"),
                                  dir.File("ReversalJournal.dat"), dir.File("ReversalJournal.key")};
  CReversalStore store{nullptr};
  std::vector<std::string> notes;
  std::string error;
  ASSERT_TRUE(store.Open(paths, notes, &error)) << error;

  constexpr int kThreads = 8;
  constexpr int kPerThread = 30;
  std::atomic<int> failures{0}, notOnDisk{0};
  {
    std::vector<std::unique_ptr<platform::CThread>> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.push_back(std::make_unique<platform::CThread>());
      ASSERT_TRUE(threads.back()->Start([&, t] {
        CStoreReader reader(paths.storeFile);
        for (int i = 0; i < kPerThread; ++i) {
          const int n = t * kPerThread + i;
          uint64_t id = 0;
          std::string why;
          if (!store.AddPending(Reversal(n), id, &why)) {
            ++failures;
            continue;
          }
          if (reader.State(id) != "pending") ++notOnDisk;
          // A third of the sales are approved (the row goes), a third become queued reversals,
          // the rest stay pending.
          if (n % 3 == 0) {
            store.RemovePending(id);
            if (!reader.State(id).empty()) ++notOnDisk;
          } else if (n % 3 == 1) {
            store.SetQueued(id, Reversal(n));
            if (reader.State(id) != "queued") ++notOnDisk;
          }
        }
      }));
    }
  }  // joined
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(notOnDisk.load(), 0) << "a call returned before its change was committed";
  EXPECT_FALSE(store.Behind());

  std::vector<CReversalStore::SRow> before = store.Rows();
  EXPECT_EQ(before.size(), static_cast<size_t>(kThreads * kPerThread - (kThreads * kPerThread + 2) / 3));
  store.Close();
  ASSERT_TRUE(store.Open(paths, notes, &error)) << error;
  std::vector<CReversalStore::SRow> after = store.Rows();
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].id, before[i].id);
    EXPECT_EQ(after[i].record.m_strAcctNo, before[i].record.m_strAcctNo);
  }
}
