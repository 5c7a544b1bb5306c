/*
 * Tests the SQLite store that keeps reversals across restarts, using real files in a temporary
 * folder. A test adds rows and moves them between pending, queued and in flight, then changes the
 * files from outside or makes file calls fail through a hook, and opens the store again. The open
 * must bring back the latest state of each row, set single damaged rows aside, and refuse to start
 * when store and key do not fit together or cannot be read or written. Further tests cover writes
 * refused for a while and the one-time import of the earlier journal.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include "engine/reversal/ReversalRecordCodec.h"
#include "engine/reversal/ReversalStore.h"
#include "platform/Aead.h"
#include "platform/FileFaults.h"
#include "tests/support/FixedClock.h"
#include "tests/support/TempFolder.h"

namespace {

namespace fs = std::filesystem;

// The unnamed namespace gives this helper internal linkage, so other test files can define their
// own Reversal. The account appears in three fields, which gives the search for clear text several
// places where it could turn up.
CRequest Reversal(const std::string& account, uint32_t attempts = 1) {
  CRequest r;
  r.m_nTranCode = TRAN_REVERSAL;
  r.m_nReversedTranCode = TRAN_SALE;
  r.m_strTranCode = "Reversal";
  r.m_nStatus = TRANSTATUS_NEW;
  r.m_nRequestState = REQSTATE_ACCEPTED;
  r.m_strAcctNo = account;
  r.m_strCardData = ";" + account + "=2512101?";
  r.m_strPurchaseAmount = "1250";
  r.m_strClientId = "10.0.0.5:0012";
  r.m_HostData.strHostRequest =
      "SV.99\x1C"
      "0704\x1C"
      "70" +
      account;
  r.m_nReversalAttempts = attempts;
  return r;
}

// Runs SQL on the store file from outside, as support staff (or damage) would.
std::string Sql(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out;
  // sqlite3_open creates a file that does not exist, so the test for a missing store looks at the
  // folder and does not come through here.
  if (sqlite3_open(file.c_str(), &db) == SQLITE_OK) {
    // Rows come back as text with | between columns and a line end after each, such as 1|queued|2.
    // An SQL error is not reported; it shows only as output that lacks the expected rows.
    sqlite3_exec(
        db, sql.c_str(),
        [](void* text, int n, char** values, char**) {
          std::string& s = *static_cast<std::string*>(text);
          for (int i = 0; i < n; ++i) s += std::string(i ? "|" : "") + (values[i] ? values[i] : "NULL");
          s += "\n";
          return 0;
        },
        &out, nullptr);
  }
  // Called after a failed open too: SQLite may hand back a handle even then, and closing a null
  // one does nothing.
  sqlite3_close(db);
  return out;
}

// The bytes of a journal in the earlier format, under `key`: records 'R' (record, in-flight
// flag), 'F' (in flight) and 'S' (settled), each sealed with the header and length as AAD.
struct SJournalRecord {
  // For 'F' and 'S' only the kind and id are written; record and inFlight are ignored, so the
  // tests pass an empty record.
  char kind;
  uint64_t id;
  CRequest record;
  bool inFlight = false;
};
std::string LandedJournal(const std::string& key, const std::vector<SJournalRecord>& records) {
  // The header is 16 bytes: an 8-byte mark and an 8-byte file id. Both are authenticated with each
  // record, so a record copied into a journal with another id would not open.
  std::string out = std::string("TGRVJRN1") + "fileid01";
  for (const SJournalRecord& r : records) {
    std::string plain(1, r.kind);
    reversals::PutLE(plain, r.id, 8);
    if (r.kind == 'R') plain += static_cast<char>(r.inFlight ? 1 : 0) + reversals::EncodeRecordFields(r.record);
    // The additional data is the 16 header bytes plus the 4-byte length, 20 in all. out keeps
    // growing, but its first 16 bytes stay the header. The length counts the sealed bytes without
    // its own 4: a settled record has 1 + 8 = 9 plain bytes, so its length is 9 plus the AEAD
    // overhead.
    std::string aad = out.substr(0, 16);
    const uint32_t length = static_cast<uint32_t>(plain.size() + platform::kAeadOverheadBytes);
    reversals::PutLE(aad, length, 4);
    std::string sealed;
    EXPECT_TRUE(platform::AeadSeal(key, plain, aad, sealed));
    reversals::PutLE(out, length, 4);
    out += sealed;
  }
  return out;
}

class ReversalStoreTest : public ::testing::Test {
protected:
  // The order of members matters: the folder comes first so that it outlives the store using its
  // files, and reports comes before the store, whose callback appends to it.
  testsupport::CTempFolder dir;
  SReversalStorePaths paths{dir.File("ReversalStore.db"), dir.File("ReversalStore.key"),
                            dir.File("ReversalJournal.dat"), dir.File("ReversalJournal.key")};
  std::vector<std::string> reports;
  CReversalStore store{[this](const std::string& line) { reports.push_back(line); }};
  std::vector<std::string> notes;
  std::string error;

  // The hook is global and captures the fixture or locals of a test. A failed ASSERT returns
  // before the test resets it, and a hook left installed would reach into destroyed objects during
  // the next test.
  void TearDown() override { platform::SetFileFaultHookForTest(nullptr); }

  // Used for first opens as well as later ones, since closing a store that is not open is allowed.
  // Notes and error are cleared so that checks see the messages of this start only.
  bool Reopen() {
    store.Close();
    notes.clear();
    error.clear();
    return store.Open(paths, notes, &error);
  }
  std::string Notes() const {
    std::string all;
    for (const auto& n : notes) all += n + "\n";
    return all;
  }
  // Every failure of the given calls on the store's files (the database and its companions)
  // gets `error`; the calls are counted.
  std::map<platform::FileCall, int> calls;
  void FailStore(std::set<platform::FileCall> failing, int errorCode) {
    platform::SetFileFaultHookForTest([this, failing, errorCode](platform::FileCall call, const std::string& path) {
      // A prefix test, so ReversalStore.db also covers its -wal and -shm companions, while the key
      // file, ReversalStore.key, is let through. Returning 0 lets a call proceed; an errno value
      // makes it fail.
      if (path.rfind(paths.storeFile, 0) != 0) return 0;
      // Counted whether or not the call is made to fail; the counts run on for the whole test.
      ++calls[call];
      return failing.count(call) != 0 ? errorCode : 0;
    });
  }
};

}  // namespace

TEST_F(ReversalStoreTest, EveryFieldOfTheRecordSurvivesAReopen) {
  ASSERT_TRUE(store.Open(paths, notes, &error)) << error;
  CRequest r = Reversal("6006491234567890", 2);
  r.m_strSessionKey = "ABCD";
  r.m_strEnvelopeHeader = "HDR";
  r.m_strRequest = std::string("k=v\x1Cz\0y", 7);
  r.m_strResponse = "frame";
  r.m_nErrorCode = -4027;
  r.m_strHostTime = "120000";
  r.m_strHostDate = "03072024";
  r.m_strAuthCode = "A1";
  r.m_strRefNo = "R1";
  r.m_strInvoiceNo = "I1";
  r.m_strExpDate = "2512";
  r.m_strCardType = "PrePaid";
  r.m_strAuthorizeAmount = "99";
  r.m_bSwiped = true;
  r.m_strOperatorId = "op";
  r.m_strMemo = "memo";
  r.m_nQueueId = 999999;
  r.m_nDialRetry = 1;
  r.m_HostData.bApproved = true;
  r.m_HostData.bCaptured = true;
  r.m_HostData.strTransportErrorText = "DW:50008 100%";
  r.m_HostData.strExchangeRate = "1.5";
  const uint64_t id = store.AddQueued(r);
  ASSERT_TRUE(Reopen()) << error;
  const auto rows = store.Rows();
  ASSERT_EQ(rows.size(), 1u);
  const CRequest& back = rows[0].record;
  EXPECT_EQ(rows[0].id, id);
  EXPECT_EQ(rows[0].state, EReversalState::Queued);
  EXPECT_TRUE(rows[0].fromEarlierRun);
  // Comparing the encoded forms covers what the codec writes. A field the codec omitted would be
  // missing on both sides and still compare equal, so some fields are also compared directly.
  EXPECT_EQ(reversals::EncodeRecordFields(back), reversals::EncodeRecordFields(r)) << "every field";
  EXPECT_EQ(back.m_strRequest, r.m_strRequest);
  EXPECT_EQ(back.m_nErrorCode, -4027);
  EXPECT_EQ(back.m_nReversalAttempts, 2u);
  EXPECT_TRUE(back.m_bSwiped);
  EXPECT_TRUE(back.m_HostData.bCaptured);
  EXPECT_EQ(back.m_HostData.strExchangeRate, "1.5");
}

TEST_F(ReversalStoreTest, ReopenKeepsTheLatestStateOfEachChain) {
  ASSERT_TRUE(store.Open(paths, notes, &error)) << error;
  const uint64_t a = store.AddQueued(Reversal("1111222233334444"));
  const uint64_t b = store.AddQueued(Reversal("5555666677778888"));
  uint64_t p = 0;
  // Added between b and c to show that pending and queued rows draw ids from one sequence and come
  // back in id order: a, b, p.
  ASSERT_TRUE(store.AddPending(Reversal("7777000011112222"), p, &error)) << error;
  const uint64_t c = store.AddQueued(Reversal("9999000011112222"));
  EXPECT_TRUE(store.SetInFlight(a));
  EXPECT_TRUE(store.SetQueued(a, Reversal("1111222233334444", 2)));  // its next attempt
  EXPECT_TRUE(store.SetInFlight(b));
  EXPECT_TRUE(store.Remove(c));
  EXPECT_FALSE(store.Remove(c)) << "settled once";
  EXPECT_FALSE(store.SetInFlight(777)) << "unknown chain";
  EXPECT_FALSE(store.RemovePending(a)) << "only a pending row";
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(Reopen()) << error;
    EXPECT_EQ(Notes(), "");
    const auto rows = store.Rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].id, a);
    EXPECT_EQ(rows[0].record.m_nReversalAttempts, 2u);
    EXPECT_EQ(rows[0].state, EReversalState::Queued);
    EXPECT_EQ(rows[1].id, b);
    EXPECT_EQ(rows[1].state, EReversalState::InFlight);
    EXPECT_EQ(rows[2].id, p);
    EXPECT_EQ(rows[2].state, EReversalState::Pending);
  }
  // c had the highest id and its row is deleted, so the largest id present is p; the next one must
  // still be c + 1. With ids 1 to 4 for a, b, p and c, the new row gets 5 and the query below
  // lists 1, 2, 3 and 5.
  EXPECT_GT(store.AddQueued(Reversal("1234")), c) << "ids are not handed out twice, not even a deleted one";
  EXPECT_EQ(Sql(paths.storeFile, "SELECT id, state, attempts FROM reversals ORDER BY id"),
            std::to_string(a) + "|queued|2\n" + std::to_string(b) + "|in flight|1\n" + std::to_string(p) +
                "|pending|1\n" + std::to_string(c + 1) + "|queued|1\n")
      << "support staff read states and counts";
}

TEST_F(ReversalStoreTest, FilesArePrivateAndHoldNoCardDataInClear) {
  ASSERT_TRUE(store.Open(paths, notes, &error)) << error;
  const uint64_t id = store.AddQueued(Reversal("6006491234567890"));
  ASSERT_TRUE(store.SetInFlight(id));
  // A removed row is included because SQLite can leave deleted content in free pages and in the
  // write-ahead log.
  const uint64_t gone = store.AddQueued(Reversal("4111222233334444"));
  ASSERT_TRUE(store.Remove(gone));
  const auto privateMode = fs::perms::owner_read | fs::perms::owner_write;
  for (const std::string& file : {paths.storeFile, paths.storeFile + "-wal", paths.storeFile + "-shm", paths.keyFile})
    EXPECT_EQ(fs::status(file).permissions(), privateMode) << file;
  EXPECT_EQ(fs::file_size(paths.keyFile), 32u);
  // Both files are read while the store is open, as recent changes may so far be in the log only.
  const std::string bytes = dir.Read("ReversalStore.db") + dir.Read("ReversalStore.db-wal");
  for (const char* secret :
       {"6006491234567890", "4567890", "2512101", "SV.99", "Reversal", "10.0.0.5", "4111222233334444", "3334444"})
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
}

TEST_F(ReversalStoreTest, DamagedRowIsSetAsideAndTheOthersReplayed) {
  ASSERT_TRUE(store.Open(paths, notes, &error)) << error;
  const uint64_t a = store.AddQueued(Reversal("1111222233334444"));
  const uint64_t b = store.AddQueued(Reversal("5555666677778888"));
  const uint64_t c = store.AddQueued(Reversal("9999000011112222"));
  const uint64_t d = store.AddQueued(Reversal("1212343456567878"));
  store.Close();
  // One bit of b's sealed record, c's state and d's count changed behind the store's back.
  std::string hex = Sql(paths.storeFile, "SELECT hex(record) FROM reversals WHERE id=" + std::to_string(b));
  hex.pop_back();  // the line end
  // Two hex digits make a byte, so digit 41 is the low half of byte 20. A 0 becomes 1 and any
  // other digit becomes 0, so the value is certain to change and the blob keeps its length.
  hex[41] = hex[41] == '0' ? '1' : '0';
  Sql(paths.storeFile, "UPDATE reversals SET record = X'" + hex + "' WHERE id=" + std::to_string(b));
  // State and count are readable columns, but the sealed record vouches for them: changing either
  // from outside makes the row fail to open, just like changed ciphertext.
  Sql(paths.storeFile, "UPDATE reversals SET state='in flight' WHERE id=" + std::to_string(c));
  Sql(paths.storeFile, "UPDATE reversals SET attempts=2 WHERE id=" + std::to_string(d));
  ASSERT_TRUE(Reopen()) << error;
  const auto rows = store.Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, a);
  for (uint64_t id : {b, c, d})
    EXPECT_NE(Notes().find("Reversal store row " + std::to_string(id) + " does not open"), std::string::npos)
        << Notes();
  EXPECT_EQ(Sql(paths.storeFile, "SELECT id FROM damaged_reversals ORDER BY id"),
            std::to_string(b) + "\n" + std::to_string(c) + "\n" + std::to_string(d) + "\n");
  // The damaged rows now sit in their own table, so a second open finds nothing to report.
  ASSERT_TRUE(Reopen()) << error;
  EXPECT_EQ(Notes(), "") << "set aside once";
  EXPECT_GT(store.AddQueued(Reversal("1")), d) << "a set-aside id is not handed out again";
}

// A missing or other key, or one that cannot be read, never gets a new key over the rows:
// the start is refused with a message naming the files, and the store is left as it was.
TEST_F(ReversalStoreTest, KeyThatDoesNotFitRefusesTheStartAndLeavesTheStoreAlone) {
  ASSERT_TRUE(store.Open(paths, notes, &error)) << error;
  store.AddQueued(Reversal("1111222233334444"));
  store.Close();
  const std::string key = dir.Read("ReversalStore.key");
  const std::string rows = Sql(paths.storeFile, "SELECT id, state, attempts, hex(record) FROM reversals");
  std::string other;
  ASSERT_TRUE(platform::AeadRandomBytes(other, 32));
  struct Case {
    const char* why;
    std::function<void()> make;
    const char* said;
  } cases[] = {
      {"missing", [&] { fs::remove(paths.keyFile); }, "is missing"},
      {"another key", [&] { dir.Write("ReversalStore.key", other); }, "does not open with the key"},
      {"cut short", [&] { dir.Write("ReversalStore.key", key.substr(1)); }, "is damaged"},
      {"unreadable",
       [&] {
         // Fails each call on the key file with EIO while the store itself stays readable. The
         // start must tell this from a missing key, for which the message differs.
         platform::SetFileFaultHookForTest(
             [&](platform::FileCall, const std::string& path) { return path == paths.keyFile ? EIO : 0; });
       },
       "cannot be read"},
  };
  for (const Case& c : cases) {
    c.make();
    EXPECT_FALSE(Reopen()) << c.why;
    platform::SetFileFaultHookForTest(nullptr);
    EXPECT_FALSE(store.IsOpen());
    EXPECT_TRUE(store.Rows().empty());
    EXPECT_NE(error.find(c.said), std::string::npos) << error;
    EXPECT_NE(error.find(paths.keyFile), std::string::npos) << error;
    EXPECT_EQ(Sql(paths.storeFile, "SELECT id, state, attempts, hex(record) FROM reversals"), rows) << c.why;
    // Puts the right key back for the next case and for the last open, which shows that the
    // refusals cost no rows.
    dir.Write("ReversalStore.key", key);
  }
  ASSERT_TRUE(Reopen()) << error;
  EXPECT_EQ(store.Rows().size(), 1u) << "the right key put back opens it";
}

TEST_F(ReversalStoreTest, StoreThatCannotBeWrittenRefusesTheStart) {
  struct Case {
    const char* why;
    std::set<platform::FileCall> failing;
    int error;
  } cases[] = {
      {"read-only folder", {platform::FileCall::Create, platform::FileCall::Write}, EROFS},
      {"full disk", {platform::FileCall::Write}, ENOSPC},
      {"failing fsync", {platform::FileCall::Sync}, EIO},
  };
  for (const Case& c : cases) {
    for (bool existing : {false, true}) {
      fs::remove_all(paths.storeFile);
      for (const char* suffix : {"-wal", "-shm"}) fs::remove(paths.storeFile + suffix);
      // The key has to go with the store: a key without its store refuses the start, so the
      // following open would fail for the wrong reason.
      fs::remove(paths.keyFile);
      if (existing) {
        ASSERT_TRUE(Reopen()) << error;
        store.AddQueued(Reversal("1111222233334444"));
        store.Close();
      }
      FailStore(c.failing, c.error);
      EXPECT_FALSE(Reopen()) << c.why << existing;
      platform::SetFileFaultHookForTest(nullptr);
      EXPECT_NE(error.find(paths.storeFile), std::string::npos) << error;
      EXPECT_NE(error.find("writable"), std::string::npos) << error;
      uint64_t id = 0;
      // After a refused start a pending reversal cannot be recorded, and the caller learns it from
      // the false result.
      EXPECT_FALSE(store.AddPending(Reversal("1"), id, &error));
      if (existing) {
        ASSERT_TRUE(Reopen()) << error;
        EXPECT_EQ(store.Rows().size(), 1u) << c.why;
      }
    }
  }
}

// A store that cannot be read is never taken for a new one, which would get a new key (and
// its rows set aside as damaged): the start is refused and nothing is written.
TEST_F(ReversalStoreTest, StoreThatCannotBeReadIsNeverTakenForANewOne) {
  ASSERT_TRUE(store.Open(paths, notes, &error)) << error;
  store.AddQueued(Reversal("1111222233334444"));
  store.Close();
  const std::string before = Sql(paths.storeFile, "SELECT name, hex(value) FROM store_info WHERE name != 'opened'");
  const std::string key = dir.Read("ReversalStore.key");
  // With the key gone as well, an unreadable store could pass for a first start; the open must
  // still refuse and create no key.
  for (bool keyThere : {true, false}) {
    if (!keyThere) fs::remove(paths.keyFile);
    FailStore({platform::FileCall::Read}, EIO);
    EXPECT_FALSE(Reopen()) << keyThere;
    platform::SetFileFaultHookForTest(nullptr);
    EXPECT_NE(error.find(paths.storeFile), std::string::npos) << error;
    EXPECT_NE(error.find("cannot be read"), std::string::npos) << error;
    EXPECT_EQ(error.find("writable"), std::string::npos) << "not the advice for a store that cannot be written";
    EXPECT_EQ(fs::exists(paths.keyFile), keyThere) << "no new key";
  }
  EXPECT_EQ(Sql(paths.storeFile, "SELECT name, hex(value) FROM store_info WHERE name != 'opened'"), before);
  dir.Write("ReversalStore.key", key);
  ASSERT_TRUE(Reopen()) << error;
  EXPECT_EQ(store.Rows().size(), 1u);
}

TEST_F(ReversalStoreTest, StoreNotOpenKeepsQueuedReversalsInMemoryButNoPendingOnes) {
  uint64_t id = 5;
  EXPECT_FALSE(store.AddPending(Reversal("1"), id, &error));
  EXPECT_EQ(id, 0u);
  EXPECT_NE(error, "");
  // A queued reversal still gets a nonzero id and can change state in memory. A pending one is
  // refused, because it counts as added only once it is on disk.
  const uint64_t queued = store.AddQueued(Reversal("2"));
  EXPECT_NE(queued, 0u);
  EXPECT_TRUE(store.SetInFlight(queued));
  EXPECT_EQ(store.Rows().size(), 1u);
  EXPECT_FALSE(store.Behind()) << "nothing to catch up with without a store";
}

// The disk refuses writes for a while: the changes hold in memory, one line reports the
// episode, the store tries again with a growing wait and catches up in one go.
TEST_F(ReversalStoreTest, RefusedWritesAreCaughtUpWithABackOff) {
  testsupport::CFixedTick tick(5000);
  ASSERT_TRUE(store.Open(paths, notes, &error)) << error;
  const uint64_t a = store.AddQueued(Reversal("1111222233334444"));
  FailStore({platform::FileCall::Write}, ENOSPC);
  const uint64_t b = store.AddQueued(Reversal("5555666677778888"));
  // Both calls succeed although nothing reaches the disk, since the changes are held in memory.
  // With a removed and b added, one row is left; the refused p is not kept.
  EXPECT_TRUE(store.SetInFlight(a));
  EXPECT_TRUE(store.Remove(a));
  EXPECT_TRUE(store.Behind());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("cannot be written"), std::string::npos) << reports[0];
  uint64_t p = 0;
  EXPECT_FALSE(store.AddPending(Reversal("7777000011112222"), p, &error)) << "pending rows only on the disk";
  EXPECT_EQ(store.Rows().size(), 1u);

  std::vector<uint32_t> tries;
  // Steps the clock by 100 ms and notes the steps at which CatchUp writes. The wait before a try
  // doubles: 2000, then +4000 = 6000, +8000 = 14000, +16000 = 30000, +32000 = 62000. The next
  // doubling, 64 s, is cut to 60 s, giving 122000 and 182000; 242000 lies past the end of the
  // loop.
  for (uint32_t ms = 100; ms <= 200000; ms += 100) {
    tick.Set(5000 + ms);
    const int before = calls[platform::FileCall::Write];
    store.CatchUp();
    if (calls[platform::FileCall::Write] != before) tries.push_back(ms);
  }
  // The AddPending try was the second: the waits after it are 2, 4, 8 ... s, then a minute.
  EXPECT_EQ(tries, (std::vector<uint32_t>{2000, 6000, 14000, 30000, 62000, 122000, 182000}));
  EXPECT_EQ(reports.size(), 1u) << "one line per episode";

  platform::SetFileFaultHookForTest(nullptr);
  // The loop ends at 205000 on the clock and the next try is due at 247000, so 60000 more puts it
  // past the wait.
  tick.Advance(60000);
  store.CatchUp();
  EXPECT_FALSE(store.Behind());
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_NE(reports[1].find("written again"), std::string::npos) << reports[1];
  ASSERT_TRUE(Reopen()) << error;
  const auto rows = store.Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, b);
}

// A stop while the store is behind: the close writes at once, whatever the back-off, when the
// disk has room again, and checkpoints the store so that the .db alone holds it; when the disk
// still refuses, it tells how many changes were not written.
TEST_F(ReversalStoreTest, CloseWritesWhatTheDiskRefusedAtOnceOrTellsHowMuchIsLost) {
  testsupport::CFixedTick tick(5000);
  for (bool diskBack : {true, false}) {
    SCOPED_TRACE(diskBack ? "disk back" : "disk still full");
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(paths.storeFile + suffix);
    fs::remove(paths.keyFile);
    reports.clear();
    ASSERT_TRUE(Reopen()) << error;
    const uint64_t settled = store.AddQueued(Reversal("1111222233334444"));
    const uint64_t sent = store.AddQueued(Reversal("5555666677778888"));
    FailStore({platform::FileCall::Write}, ENOSPC);
    // Two changes while the disk is full, one removal and one change of state; they are the 2 that
    // the close reports as caught up or returns as unwritten.
    EXPECT_TRUE(store.Remove(settled));
    EXPECT_TRUE(store.SetInFlight(sent));
    ASSERT_TRUE(store.Behind());
    tick.Advance(100);  // far inside the back-off
    if (diskBack) platform::SetFileFaultHookForTest(nullptr);
    const size_t unwritten = store.Close();
    platform::SetFileFaultHookForTest(nullptr);
    if (diskBack) {
      EXPECT_EQ(unwritten, 0u);
      ASSERT_EQ(reports.size(), 2u);
      EXPECT_NE(reports[1].find("written again - 2 changes caught up"), std::string::npos) << reports[1];
      EXPECT_FALSE(fs::exists(paths.storeFile + "-wal") && fs::file_size(paths.storeFile + "-wal") > 0)
          << "checkpointed";
      // The .db alone, copied elsewhere, holds the whole store.
      const std::string copy = dir.File("copy.db");
      fs::copy_file(paths.storeFile, copy);
      EXPECT_EQ(Sql(copy, "SELECT id, state FROM reversals"), std::to_string(sent) + "|in flight\n");
    } else {
      EXPECT_EQ(unwritten, 2u);
      EXPECT_EQ(reports.size(), 1u) << "the close itself only counts";
    }
    ASSERT_TRUE(Reopen()) << error;
    const auto rows = store.Rows();
    // When the changes were lost, the file still holds both rows as first written, and back(), the
    // row with the higher id, is sent in its old queued state.
    ASSERT_EQ(rows.size(), diskBack ? 1u : 2u);
    EXPECT_EQ(rows.back().state, diskBack ? EReversalState::InFlight : EReversalState::Queued);
  }
  EXPECT_EQ(CReversalStore([](const std::string&) {}).Close(), 0u) << "a store that never opened";
}

// A store that went missing, was emptied or lost its key-check row while its key is still
// there is refused, naming both files; nothing is changed, so the store's files can still be
// put back. Only with the key removed too does it start anew.
TEST_F(ReversalStoreTest, StoreGoneWhileItsKeyIsThereRefusesTheStartAndChangesNothing) {
  struct Case {
    const char* why;
    std::function<void()> make;
    const char* said;
  } cases[] = {
      {"emptied", [&] { dir.Write("ReversalStore.db", ""); }, "is empty"},
      {"missing", [&] { fs::remove(paths.storeFile); }, "is missing"},
      {"no key-check row",
       [&] { Sql(paths.storeFile, "DELETE FROM store_info WHERE name='key_check'; DELETE FROM reversals"); },
       "has no key-check row"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Starts each case without store and key, since leftovers of either would change what the next
    // open meets.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(paths.storeFile + suffix);
    fs::remove(paths.keyFile);
    ASSERT_TRUE(Reopen()) << error;
    store.AddQueued(Reversal("1111222233334444"));
    store.Close();
    c.make();
    const std::string key = dir.Read("ReversalStore.key");
    const std::string db = dir.Read("ReversalStore.db");
    const bool dbThere = fs::exists(paths.storeFile);
    EXPECT_FALSE(Reopen());
    EXPECT_FALSE(store.IsOpen());
    EXPECT_NE(error.find(c.said), std::string::npos) << error;
    EXPECT_NE(error.find(paths.storeFile), std::string::npos) << error;
    EXPECT_NE(error.find(paths.keyFile), std::string::npos) << error;
    EXPECT_NE(error.find("; to start with no stored reversals, remove the key file too"), std::string::npos) << error;
    EXPECT_EQ(dir.Read("ReversalStore.key"), key);
    // In the missing case the refused open must not create an empty database, which a plain SQLite
    // open could do.
    EXPECT_EQ(fs::exists(paths.storeFile), dbThere);
    EXPECT_EQ(dir.Read("ReversalStore.db"), db);
    EXPECT_FALSE(fs::exists(paths.storeFile + "-wal"));
    // Removing the key is the deliberate step that allows a new start; the store then opens with
    // no rows, also in the cases where a database file is still there.
    fs::remove(paths.keyFile);
    ASSERT_TRUE(Reopen()) << error;
    EXPECT_TRUE(store.Rows().empty());
    store.Close();
  }
}

// The first start's key takes its name only after the key-check row is committed: a first
// start that fails to commit leaves no key behind, and one that ended between the commit and
// the rename has its key put in place by the next start.
TEST_F(ReversalStoreTest, FirstStartsKeyIsNamedOnlyOnceTheStoreHoldsItsKeyCheck) {
  // With sync failing, the key-check row cannot be committed, so neither the key nor its .new file
  // may remain; a key left behind would make the next start refuse.
  FailStore({platform::FileCall::Sync}, EIO);
  EXPECT_FALSE(Reopen());
  platform::SetFileFaultHookForTest(nullptr);
  EXPECT_FALSE(fs::exists(paths.keyFile));
  EXPECT_FALSE(fs::exists(paths.keyFile + ".new"));
  ASSERT_TRUE(Reopen()) << error << " (a start without key and key check starts anew)";
  store.AddQueued(Reversal("1111222233334444"));
  store.Close();

  // Leaves the state between commit and rename: a committed store whose key is present only as
  // .new. The next open has to find and rename it rather than report a missing key.
  fs::rename(paths.keyFile, paths.keyFile + ".new");  // as if the rename never happened
  ASSERT_TRUE(Reopen()) << error;
  EXPECT_EQ(store.Rows().size(), 1u);
  EXPECT_NE(Notes().find("put in place from " + paths.keyFile + ".new"), std::string::npos) << Notes();
  EXPECT_TRUE(fs::exists(paths.keyFile));
  EXPECT_FALSE(fs::exists(paths.keyFile + ".new"));
  EXPECT_EQ(fs::status(paths.keyFile).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ReversalStoreTest, OnlyAChangeIsWritten) {
  ASSERT_TRUE(store.Open(paths, notes, &error)) << error;
  const uint64_t id = store.AddQueued(Reversal("1111222233334444"));
  FailStore({}, 0);  // counts only
  // The record is equal but built anew, so the store has to compare contents rather than write
  // because a call was made.
  EXPECT_TRUE(store.SetQueued(id, Reversal("1111222233334444")));
  store.CatchUp();
  EXPECT_EQ(calls[platform::FileCall::Write], 0) << "the same state and record again";
  EXPECT_TRUE(store.SetInFlight(id));
  const int once = calls[platform::FileCall::Write];
  EXPECT_GT(once, 0);
  EXPECT_TRUE(store.SetInFlight(id));
  EXPECT_EQ(calls[platform::FileCall::Write], once);
}

// The journal of the earlier format is moved in once: its unsettled chains with their state,
// a torn tail ignored, and then it is gone.
TEST_F(ReversalStoreTest, EarlierJournalIsMovedInOnce) {
  std::string key;
  ASSERT_TRUE(platform::AeadRandomBytes(key, 32));
  dir.Write("ReversalJournal.key", key);
  // Replay by chain: 1 is written twice and ends queued with 2 attempts, 2 is marked in flight, 3
  // is settled, and 4 loses its last 9 bytes below and does not count. That leaves 2 reversals to
  // move.
  const std::string journal = LandedJournal(key, {{'R', 1, Reversal("1111222233334444")},
                                                  {'R', 2, Reversal("5555666677778888")},
                                                  {'R', 3, Reversal("9999000011112222")},
                                                  {'F', 2, {}},
                                                  {'R', 1, Reversal("1111222233334444", 2)},
                                                  {'S', 3, {}},
                                                  {'R', 4, Reversal("1212343456567878")}});
  dir.Write("ReversalJournal.dat", journal.substr(0, journal.size() - 9));  // power lost mid-write
  ASSERT_TRUE(store.Open(paths, notes, &error)) << error;
  EXPECT_NE(Notes().find("torn record"), std::string::npos) << Notes();
  EXPECT_NE(Notes().find("moved into the reversal store: 2 unsettled reversals"), std::string::npos) << Notes();
  EXPECT_FALSE(fs::exists(paths.journalFile));
  EXPECT_FALSE(fs::exists(paths.journalKeyFile));
  // The second round reads the store after another open, which must add nothing; the journal files
  // are gone by then.
  for (int round = 0; round < 2; ++round) {
    const auto rows = store.Rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].record.m_strAcctNo, "1111222233334444");
    EXPECT_EQ(rows[0].record.m_nReversalAttempts, 2u);
    EXPECT_EQ(rows[0].state, EReversalState::Queued);
    EXPECT_EQ(rows[1].record.m_strAcctNo, "5555666677778888");
    EXPECT_EQ(rows[1].state, EReversalState::InFlight);
    ASSERT_TRUE(Reopen()) << error;  // nothing moved in twice
  }
}

TEST_F(ReversalStoreTest, EarlierJournalWithADamagedRecordLosesOnlyThatRecord) {
  std::string key;
  ASSERT_TRUE(platform::AeadRandomBytes(key, 32));
  dir.Write("ReversalJournal.key", key);
  std::string journal = LandedJournal(
      key, {{'R', 1, Reversal("1111222233334444")}, {'R', 2, Reversal("5555666677778888")}, {'S', 1, {}}});
  // The first record's length field sits at offset 16, so the second record starts at 16 + 4 +
  // that length. The flipped byte lies past the second record's own length field, which has to
  // stay intact for the reader to find the settled record behind it.
  const size_t second = 16 + 4 + static_cast<size_t>(reversals::GetLE(journal, 16, 4));
  journal[second + 4 + 30] ^= 0x40;  // inside the second record's ciphertext
  dir.Write("ReversalJournal.dat", journal);
  ASSERT_TRUE(store.Open(paths, notes, &error)) << error;
  EXPECT_NE(Notes().find("record 2 damaged - skipped"), std::string::npos) << Notes();
  EXPECT_TRUE(store.Rows().empty()) << "the settle after the damage still counts";
  EXPECT_EQ(dir.Read("ReversalJournal.dat.damaged.1"), journal) << "kept for support staff";
  EXPECT_FALSE(fs::exists(paths.journalFile));
}

TEST_F(ReversalStoreTest, EarlierJournalWithoutItsKeyRefusesTheStart) {
  std::string key, other;
  ASSERT_TRUE(platform::AeadRandomBytes(key, 32));
  ASSERT_TRUE(platform::AeadRandomBytes(other, 32));
  const std::string journal = LandedJournal(key, {{'R', 1, Reversal("1111222233334444")}});
  dir.Write("ReversalJournal.dat", journal);
  // First without a key, then with one that does not fit. Neither start may touch the journal, so
  // the right key put back at the end still recovers its row.
  for (bool present : {false, true}) {
    if (present) dir.Write("ReversalJournal.key", other);
    EXPECT_FALSE(Reopen());
    EXPECT_NE(error.find(paths.journalFile), std::string::npos) << error;
    EXPECT_NE(error.find(paths.journalKeyFile), std::string::npos) << error;
    EXPECT_EQ(dir.Read("ReversalJournal.dat"), journal) << "left as it was";
  }
  dir.Write("ReversalJournal.key", key);
  ASSERT_TRUE(Reopen()) << error;
  EXPECT_EQ(store.Rows().size(), 1u);
}
