/*
 * Tests the encrypted reversal journal against real files in a temporary folder. The fixture holds
 * the paths and the notes of the last open; a typical test writes chains through a journal, closes
 * it, changes the files where needed and opens them again to see what the replay recovers. A chain
 * starts with Add, which hands out its id, and later calls move that id between pending, in flight
 * and settled. The expected results separate a tail cut short, which is dropped with a note, from
 * altered bytes or a lost key, where the file is also kept aside.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/ReversalJournal.h"
#include "tests/support/TempFolder.h"

namespace {

namespace fs = std::filesystem;

// Builds an accepted sale reversal with the account repeated in the card data and host request.
// The tests that compute record offsets rely on accounts of equal length with the same attempt
// count giving records of equal size.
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
  // The literal is split after each \x1C because a hex escape takes in as many hex digits as
  // follow: written together, \x1C0704 would be read as one oversized character. Adjacent literals
  // are joined before the + is applied, so the account follows 70 directly.
  r.m_HostData.strHostRequest =
      "SV.99\x1C"
      "0704\x1C"
      "70" +
      account;
  r.m_nReversalAttempts = attempts;
  return r;
}

class ReversalJournalTest : public ::testing::Test {
protected:
  // Declared before the paths, which are built from it; members are initialised in declaration
  // order.
  testsupport::CTempFolder dir;
  std::string journalPath = dir.File("ReversalJournal.dat");
  std::string keyPath = dir.File("ReversalJournal.key");
  std::vector<std::string> notes;

  // Closes first so the open reads back what is on disk, and clears the notes so they describe
  // this open alone. On a journal that was not opened before it serves as a plain open.
  bool Reopen(CReversalJournal& journal) {
    journal.Close();
    notes.clear();
    return journal.Open(journalPath, keyPath, notes);
  }
  std::string Notes() const {
    std::string all;
    for (const auto& n : notes) all += n + "\n";
    return all;
  }
};

}  // namespace

TEST_F(ReversalJournalTest, EveryFieldOfTheRecordSurvivesAReopen) {
  CReversalJournal journal;
  ASSERT_TRUE(journal.Open(journalPath, keyPath, notes));
  CRequest r = Reversal("6006491234567890", 2);
  r.m_strSessionKey = "ABCD";
  r.m_strEnvelopeHeader = "HDR";
  // The length is passed because the text holds a zero byte: without it the string would end after
  // z, at 5 characters instead of 7. A record format that stored strings up to a terminator would
  // lose the y as well.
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
  uint64_t id = 0;
  ASSERT_TRUE(journal.Add(r, id));
  ASSERT_TRUE(Reopen(journal)) << journal.LastError();
  const auto entries = journal.Unsettled();
  ASSERT_EQ(entries.size(), 1u);
  const CRequest& back = entries[0].record;
  EXPECT_EQ(entries[0].id, id);
  EXPECT_FALSE(entries[0].inFlight);
  EXPECT_EQ(back.m_strSessionKey, r.m_strSessionKey);
  EXPECT_EQ(back.m_strEnvelopeHeader, r.m_strEnvelopeHeader);
  EXPECT_EQ(back.m_strRequest, r.m_strRequest);
  EXPECT_EQ(back.m_strResponse, r.m_strResponse);
  EXPECT_EQ(back.m_nErrorCode, r.m_nErrorCode);
  EXPECT_EQ(back.m_nTranCode, TRAN_REVERSAL);
  EXPECT_EQ(back.m_nReversedTranCode, TRAN_SALE);
  EXPECT_EQ(back.m_strHostTime, r.m_strHostTime);
  EXPECT_EQ(back.m_strHostDate, r.m_strHostDate);
  EXPECT_EQ(back.m_strTranCode, "Reversal");
  EXPECT_EQ(back.m_nStatus, TRANSTATUS_NEW);
  EXPECT_EQ(back.m_nRequestState, REQSTATE_ACCEPTED);
  EXPECT_EQ(back.m_strAuthCode, r.m_strAuthCode);
  EXPECT_EQ(back.m_strRefNo, r.m_strRefNo);
  EXPECT_EQ(back.m_strInvoiceNo, r.m_strInvoiceNo);
  EXPECT_EQ(back.m_strClientId, r.m_strClientId);
  EXPECT_EQ(back.m_strAcctNo, r.m_strAcctNo);
  EXPECT_EQ(back.m_strExpDate, r.m_strExpDate);
  EXPECT_EQ(back.m_strCardData, r.m_strCardData);
  EXPECT_EQ(back.m_strCardType, r.m_strCardType);
  EXPECT_EQ(back.m_strAuthorizeAmount, r.m_strAuthorizeAmount);
  EXPECT_EQ(back.m_strPurchaseAmount, r.m_strPurchaseAmount);
  EXPECT_TRUE(back.m_bSwiped);
  EXPECT_EQ(back.m_strOperatorId, r.m_strOperatorId);
  EXPECT_EQ(back.m_strMemo, r.m_strMemo);
  EXPECT_EQ(back.m_nQueueId, 999999);
  EXPECT_EQ(back.m_nReversalAttempts, 2u);
  EXPECT_EQ(back.m_nDialRetry, 1);
  EXPECT_TRUE(back.m_HostData.bApproved);
  EXPECT_TRUE(back.m_HostData.bCaptured);
  EXPECT_EQ(back.m_HostData.strHostRequest, r.m_HostData.strHostRequest);
  EXPECT_EQ(back.m_HostData.strTransportErrorText, r.m_HostData.strTransportErrorText);
  EXPECT_EQ(back.m_HostData.strExchangeRate, r.m_HostData.strExchangeRate);
}

TEST_F(ReversalJournalTest, ReplayKeepsTheLatestStateOfEachChain) {
  CReversalJournal journal;
  ASSERT_TRUE(journal.Open(journalPath, keyPath, notes));
  uint64_t a = 0, b = 0, c = 0;
  ASSERT_TRUE(journal.Add(Reversal("1111222233334444"), a));
  ASSERT_TRUE(journal.Add(Reversal("5555666677778888"), b));
  ASSERT_TRUE(journal.Add(Reversal("9999000011112222"), c));
  // Chain a goes in flight and is then replaced by attempt 2, which must clear the in-flight mark;
  // b stays in flight and c is settled. A reopen therefore finds two entries: a with 2 attempts,
  // not in flight, and b in flight.
  EXPECT_TRUE(journal.SetInFlight(a));
  EXPECT_TRUE(journal.SetPending(a, Reversal("1111222233334444", 2)));  // its next attempt
  EXPECT_TRUE(journal.SetInFlight(b));
  EXPECT_TRUE(journal.SetSettled(c));
  EXPECT_FALSE(journal.SetSettled(c)) << "settled once";
  EXPECT_FALSE(journal.SetInFlight(777)) << "unknown chain";
  for (int round = 0; round < 2; ++round) {  // the second reopen reads the compacted file
    ASSERT_TRUE(Reopen(journal)) << journal.LastError();
    EXPECT_EQ(Notes(), "");
    const auto entries = journal.Unsettled();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].id, a);
    EXPECT_EQ(entries[0].record.m_nReversalAttempts, 2u);
    EXPECT_FALSE(entries[0].inFlight);
    EXPECT_EQ(entries[1].id, b);
    EXPECT_TRUE(entries[1].inFlight);
  }
  uint64_t d = 0;
  ASSERT_TRUE(journal.Add(Reversal("1234"), d));
  EXPECT_GT(d, b) << "ids are not handed out twice";
}

TEST_F(ReversalJournalTest, FilesArePrivateAndHoldNoCardDataInClear) {
  CReversalJournal journal;
  ASSERT_TRUE(journal.Open(journalPath, keyPath, notes));
  uint64_t id = 0;
  ASSERT_TRUE(journal.Add(Reversal("6006491234567890"), id));
  ASSERT_TRUE(journal.SetInFlight(id));
  const auto privateMode = fs::perms::owner_read | fs::perms::owner_write;
  EXPECT_EQ(fs::status(journalPath).permissions(), privateMode);
  EXPECT_EQ(fs::status(keyPath).permissions(), privateMode);
  EXPECT_EQ(fs::file_size(keyPath), 32u);
  const std::string bytes = dir.Read("ReversalJournal.dat");
  EXPECT_EQ(bytes.substr(0, 8), "TGRVJRN1");
  // Fragments such as 4567890 are searched besides the full number, so a record left partly in
  // clear is found too.
  for (const char* secret : {"6006491234567890", "4567890", "2512101", "SV.99", "Reversal", "10.0.0.5"})
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
}

TEST_F(ReversalJournalTest, TornTailIsIgnoredAndTheCompleteRecordsRecovered) {
  CReversalJournal journal;
  ASSERT_TRUE(journal.Open(journalPath, keyPath, notes));
  uint64_t a = 0, b = 0;
  ASSERT_TRUE(journal.Add(Reversal("1111222233334444"), a));
  ASSERT_TRUE(journal.Add(Reversal("5555666677778888"), b));
  journal.Close();
  const std::string full = dir.Read("ReversalJournal.dat");
  // Both records are equally long, so half of what follows the 16-byte header is one record, and
  // this is the offset where the second begins. The last cut of the loop, full.size() -
  // headerAndFirst - 2, leaves 2 bytes of the second record.
  const size_t headerAndFirst = full.size() - (full.size() - 16) / 2;
  for (size_t cut : {size_t{1}, size_t{3}, size_t{20}, full.size() - headerAndFirst - 2}) {
    dir.Write("ReversalJournal.dat", full.substr(0, full.size() - cut));
    ASSERT_TRUE(Reopen(journal)) << journal.LastError();
    const auto entries = journal.Unsettled();
    ASSERT_EQ(entries.size(), 1u) << cut;
    EXPECT_EQ(entries[0].id, a);
    EXPECT_NE(Notes().find("torn record"), std::string::npos) << Notes();
    EXPECT_FALSE(fs::exists(journalPath + ".damaged.1")) << "a torn tail is no damage";
    journal.Close();
  }
  // Seven bytes are less than the 8-byte mark that starts the file, so not even the header is
  // complete; the open still succeeds, with an empty journal.
  dir.Write("ReversalJournal.dat", full.substr(0, 7));
  ASSERT_TRUE(Reopen(journal));
  EXPECT_TRUE(journal.Unsettled().empty());
  EXPECT_NE(Notes().find("header torn"), std::string::npos) << Notes();
}

TEST_F(ReversalJournalTest, DamagedRecordEndsTheReplayAndTheFileIsKeptAside) {
  CReversalJournal journal;
  ASSERT_TRUE(journal.Open(journalPath, keyPath, notes));
  uint64_t a = 0, b = 0, c = 0;
  ASSERT_TRUE(journal.Add(Reversal("1111222233334444"), a));
  ASSERT_TRUE(journal.Add(Reversal("5555666677778888"), b));
  ASSERT_TRUE(journal.Add(Reversal("9999000011112222"), c));
  journal.Close();
  std::string bytes = dir.Read("ReversalJournal.dat");
  // With three equal records after the 16-byte header, the second starts at 16 + recordSize. A bit
  // flipped 30 bytes into it leaves the first record readable, while the third is lost although
  // intact, because replay stops at the damage.
  const size_t recordSize = (bytes.size() - 16) / 3;
  bytes[16 + recordSize + 30] ^= 0x40;  // inside the second record's ciphertext
  dir.Write("ReversalJournal.dat", bytes);
  ASSERT_TRUE(Reopen(journal));
  const auto entries = journal.Unsettled();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, a);
  EXPECT_NE(Notes().find("record 2 damaged"), std::string::npos) << Notes();
  EXPECT_EQ(dir.Read("ReversalJournal.dat.damaged.1"), bytes);
  EXPECT_EQ(fs::status(journalPath + ".damaged.1").permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ReversalJournalTest, KeyProblems) {
  {
    CReversalJournal journal;
    ASSERT_TRUE(journal.Open(journalPath, keyPath, notes));
    uint64_t id = 0;
    ASSERT_TRUE(journal.Add(Reversal("1111222233334444"), id));
  }
  const std::string journalBytes = dir.Read("ReversalJournal.dat");
  const std::string key = dir.Read("ReversalJournal.key");

  // One byte short, 31 instead of 32. A key of the wrong size stops the open, whereas the missing
  // key further down starts a new journal and moves the old one aside.
  dir.Write("ReversalJournal.key", key.substr(1));
  CReversalJournal journal;
  EXPECT_FALSE(Reopen(journal)) << "a key of the wrong size is refused";
  EXPECT_FALSE(journal.IsOpen());
  EXPECT_EQ(dir.Read("ReversalJournal.dat"), journalBytes) << "and the journal is left alone";

  fs::remove(keyPath);
  ASSERT_TRUE(Reopen(journal));
  EXPECT_TRUE(journal.Unsettled().empty());
  EXPECT_NE(Notes().find("key file missing"), std::string::npos) << Notes();
  EXPECT_EQ(dir.Read("ReversalJournal.dat.damaged.1"), journalBytes) << "kept for support staff";
  EXPECT_EQ(fs::file_size(keyPath), 32u) << "a new key for the new journal";
}

TEST_F(ReversalJournalTest, NotOpenMeansNothingIsKept) {
  CReversalJournal journal;
  // Set to a nonzero value so the check sees that a failed Add resets it.
  uint64_t id = 5;
  EXPECT_FALSE(journal.Add(Reversal("1"), id));
  EXPECT_EQ(id, 0u);
  EXPECT_FALSE(journal.SetPending(1, Reversal("1")));
  EXPECT_TRUE(journal.Unsettled().empty());
  std::vector<std::string> n;
  EXPECT_FALSE(journal.Open(journalPath, dir.File("no/such/folder/key"), n));
}

TEST_F(ReversalJournalTest, SettledChainsDoNotMakeTheFileGrowWithoutEnd) {
  CReversalJournal journal;
  ASSERT_TRUE(journal.Open(journalPath, keyPath, notes));
  uint64_t keep = 0;
  ASSERT_TRUE(journal.Add(Reversal("1111222233334444"), keep));
  // Size of the header plus one added record. The 500 adds below would alone take about 500 such
  // records, so the bound of 80 holds only if settled chains are dropped by rewriting the file
  // while it is open.
  const uintmax_t oneChain = fs::file_size(journalPath);
  for (int i = 0; i < 500; ++i) {
    uint64_t id = 0;
    ASSERT_TRUE(journal.Add(Reversal("5555666677778888"), id));
    ASSERT_TRUE(journal.SetInFlight(id));
    ASSERT_TRUE(journal.SetSettled(id));
  }
  EXPECT_LT(fs::file_size(journalPath), oneChain * 80) << "rewritten now and then, not 1500 records long";
  ASSERT_TRUE(Reopen(journal));
  const auto entries = journal.Unsettled();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, keep);
}
