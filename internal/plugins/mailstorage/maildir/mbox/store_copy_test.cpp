// The walk over a set's messages, STORE and COPY on real folders.
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/common/errors/errors.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/folder.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/folder_fixture_test.hpp"
#include "internal/plugins/mailstorage/maildir/mbox/info_iterator.hpp"

namespace vesk::plugins::mailstorage::maildir::mbox {
namespace {

namespace fs = std::filesystem;
using testfixture::Rows;
using Names = std::vector<std::string>;

class StoreCopyTest : public testfixture::FolderTest {
protected:
  // (num, uid, mid) of every message the walk hands over.
  std::vector<std::tuple<uint64_t, uint64_t, std::string>> walk(folder& f, std::string_view set, bool uid) {
    auto it = newInfoIterator(ctx, set, f, uid);
    EXPECT_TRUE(it) << it.error().Message();
    std::vector<std::tuple<uint64_t, uint64_t, std::string>> out;
    if (!it) return out;
    it->Run([&](common::message::ImapMsgInfo& info, const Error& err) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(info.Params.at("path"), (fs::path(f.Path()) / "cur").string() + "/" +
                                            fs::path(info.Params.at("path")).filename().string());
      out.emplace_back(info.Num, info.Uid, info.Mid);
      return true;
    });
    return out;
  }

  // Every value a STORE hands over, or the error that ended it.
  std::vector<types::StoreIterValue> store(folder& f, std::string_view set, std::string_view op,
                                           std::string_view flags, bool uid, bool silent, Error* failed = nullptr) {
    auto it = f.GetStoreIter(ctx, set, op, flags, uid, silent);
    EXPECT_TRUE(it) << it.error().Message();
    std::vector<types::StoreIterValue> out;
    if (!it) return out;
    (*it)([&](const types::StoreIterValue* v, const Error& err) {
      if (err) {
        if (failed) *failed = err;
        else ADD_FAILURE() << err.Message();
        return false;
      }
      out.push_back(*v);
      return true;
    });
    return out;
  }
};

TEST_F(StoreCopyTest, WalkTakesRowsWithFilesInUidOrder) {
  auto box = open();
  EXPECT_TRUE(walk(*box, "1:*", false).empty());  // M = 0
  std::vector<std::string> mids;
  for (int i = 0; i < 5; ++i) mids.push_back(deliver(*box, msgText("m"), 1700000000 - i * 10));
  // UIDs 1..5; remove message 2's row, so UID 3 is number 2.
  auto info = record(*box, mids[1]);
  ASSERT_TRUE(box->addFlagNamesToMsg(ctx, info, {"\\Deleted"}));
  EXPECT_EQ(box->ExpungeReturnNums(ctx), (std::vector<uint64_t>{2}));
  using W = std::vector<std::tuple<uint64_t, uint64_t, std::string>>;
  EXPECT_EQ(walk(*box, "2,4:3", false), (W{{2, 3, mids[2]}, {3, 4, mids[3]}, {4, 5, mids[4]}}));
  EXPECT_EQ(walk(*box, "*", false), (W{{4, 5, mids[4]}}));
  EXPECT_EQ(walk(*box, "2:3", true), (W{{2, 3, mids[2]}}));
  EXPECT_EQ(walk(*box, "1:*", true).size(), 4u);
  EXPECT_EQ(walk(*box, "20", false), W{});
  // A row whose file is gone is passed over; a file that arrives after the walk was made is not
  // seen by it.
  fs::remove(record(*box, mids[0]).Params["path"]);
  auto it = newInfoIterator(ctx, "1:*", *box, false);
  ASSERT_TRUE(it);
  write(dir / "cur" / (mids[0] + ":2,"), msgText("back"));
  std::vector<uint64_t> nums;
  it->Run([&](common::message::ImapMsgInfo& i, const Error&) {
    nums.push_back(i.Num);
    return i.Num < 3;  // stops after the second
  });
  EXPECT_EQ(nums, (std::vector<uint64_t>{2, 3}));
}

TEST_F(StoreCopyTest, StoreAnswersAndRenames) {
  auto box = open();
  const std::string m1 = deliver(*box, msgText("1"), 1700000001, {"\\Seen"});
  const std::string m2 = deliver(*box, msgText("2"), 1700000002);
  using V = std::vector<types::StoreIterValue>;
  // Adding a flag the message has changes nothing and answers nothing.
  EXPECT_EQ(store(*box, "1:*", "+", "\\SEEN", false, false), (V{{1, ""}, {2, "FLAGS (\\Seen)"}}));
  EXPECT_EQ(store(*box, "1", "-", "\\Seen", false, false), (V{{1, "FLAGS ()"}}));
  EXPECT_EQ(store(*box, "2", "-", "\\Seen", true, false), (V{{2, "UID 2 FLAGS ()"}}));
  EXPECT_EQ(store(*box, "1:2", "", "\\Flagged  $Work", true, false),
            (V{{1, "UID 1 FLAGS ($Work \\Flagged)"}, {2, "UID 2 FLAGS ($Work \\Flagged)"}}));
  EXPECT_EQ(names(dir / "cur"), (Names{m1 + ":2,AF", m2 + ":2,AF"}));
  // Silent: one empty value per message, flags still changed.
  EXPECT_EQ(store(*box, "*:1", "+", "\\Answered", false, true), (V{{1, ""}, {2, ""}}));
  EXPECT_EQ(names(dir / "cur"), (Names{m1 + ":2,AFR", m2 + ":2,AFR"}));
  // The doubled space gave no flag named "".
  EXPECT_EQ(box->ExistingFlags(ctx), (Names{"$Forwarded", "$Work", "\\Answered", "\\Deleted", "\\Draft",
                                            "\\Flagged", "\\Seen"}));
  // An unknown operation is refused before anything is read or changed.
  auto bad = box->GetStoreIter(ctx, "1:*", "x", "\\Seen", false, false);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("invalid op: x")) << bad.error().Message();
  EXPECT_EQ(names(dir / "cur"), (Names{m1 + ":2,AFR", m2 + ":2,AFR"}));
  // A file renamed by someone else since the walk was made is found again by its mid.
  auto it = box->GetStoreIter(ctx, "1:*", "+", "\\Deleted", false, false);
  ASSERT_TRUE(it);
  fs::rename(dir / "cur" / (m1 + ":2,AFR"), dir / "cur" / (m1 + ":2,AR"));
  Error failed;
  int values = 0;
  (*it)([&](const types::StoreIterValue* v, const Error& err) {
    if (err) failed = err;
    else ++values;
    return v != nullptr;
  });
  EXPECT_EQ(values, 2);
  EXPECT_FALSE(failed);
}

TEST_F(StoreCopyTest, CopyCarriesFlagsAndDates) {
  setFolders({{"Trash", "Trash"}});
  auto box = GetInbox(ctx, testfixture::kRoot, dir.string(), "example.com");
  ASSERT_TRUE(box) << box.error().Message();
  const std::string m1 = deliver(**box, msgText("one"), 1700000001, {"\\Seen", "\\Flagged"});
  deliver(**box, msgText("two"), 1600000002);
  auto sent = (*box)->GetFolder(ctx, "Sent");
  ASSERT_TRUE(sent);
  ASSERT_TRUE((*box)->CopyTo(ctx, "1:*", 0, 1 << 30, 0, **sent, false));
  auto* dst = dynamic_cast<folder*>(sent->get());
  const auto copied = names(dir / ".Sent" / "cur");
  ASSERT_EQ(copied.size(), 2u);
  // The signs in the order of the source file name's, which delivery wrote as given: S before F.
  EXPECT_TRUE(copied[0].starts_with("1600000002.0-") && copied[0].ends_with(":2,")) << copied[0];
  EXPECT_TRUE(copied[1].starts_with("1700000001.0-") && copied[1].ends_with(":2,SF")) << copied[1];
  EXPECT_EQ(read(dir / ".Sent" / "cur" / copied[1]), msgText("one"));
  EXPECT_EQ(rows(dst->Index(), "select uid, time from info order by uid"),
            (Rows{{"1", "1700000001"}, {"2", "1600000002"}}));
  EXPECT_EQ(names(dir / ".Sent" / "tmp"), Names{});
  // An empty set copies nothing.
  ASSERT_TRUE((*box)->CopyTo(ctx, "7:9", 0, 0, 0, **sent, true));
  EXPECT_EQ(names(dir / ".Sent" / "cur").size(), 2u);
  expectSound(dst->Index());
}

TEST_F(StoreCopyTest, CopyUnderQuota) {
  setFolders({{"Trash", "Papierkorb ä"}, {"Sent", "Sent"}});
  auto box = GetInbox(ctx, testfixture::kRoot, dir.string(), "example.com");
  ASSERT_TRUE(box) << box.error().Message();
  const std::string big(20480 - msgText("").size(), 'x');
  for (int i = 0; i < 3; ++i) deliver(**box, msgText(big), 1700000000 + i);
  auto sent = (*box)->GetFolder(ctx, "Sent");
  auto trash = (*box)->GetFolder(ctx, "Papierkorb &AOQ-");
  ASSERT_TRUE(sent && trash);
  struct Case {
    std::string_view set;
    int64_t quota, usage, room;
    bool toTrash;
    bool ok;
    size_t copies;  // what the destination holds afterwards
  };
  const std::vector<Case> cases = {
      {"1", 100, 100, 50, false, false, 0},  // at the quota, not into Trash
      {"2:1", 100, 100, 50, true, true, 2},  // into Trash below quota + room: 100 -> 120 -> 140
      {"1:3", 100, 140, 50, true, false, 2},  // 140 -> 160, then 160 >= 150: refused, undone
      {"1:3", 0, 1000000, 0, false, true, 3},  // no quota: usage never tested
      {"9", 100, 100, 0, false, false, 3},  // an empty set is refused too at the quota
      {"9", 100, 99, 0, false, true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "set " << c.set << " usage " << c.usage << (c.toTrash ? " trash" : " sent"));
    auto& dst = c.toTrash ? **trash : **sent;
    auto st = (*box)->CopyTo(ctx, c.set, c.quota, c.usage, c.room, dst, false);
    EXPECT_EQ(bool(st), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error(), common::errors::ErrImapUserQuotaExceeded);
    }
    const fs::path d = dir / (c.toTrash ? ".Papierkorb &AOQ-" : ".Sent");
    EXPECT_EQ(names(d / "cur").size(), c.copies);
    EXPECT_EQ(names(d / "tmp"), Names{});
    EXPECT_EQ(rows(dynamic_cast<folder&>(dst).Index(), "select count(*) from info"),
              (Rows{{std::to_string(c.copies)}}));
  }
}

TEST_F(StoreCopyTest, FailedCopyLeavesTheDestinationUnchanged) {
  auto box = open();
  const std::string m1 = deliver(*box, msgText("1"), 1700000001);
  deliver(*box, msgText("2"), 1700000002);
  deliver(*box, msgText("3"), 1700000003);
  auto dst = open(dir / ".Dst", "Dst");
  const std::string kept = deliver(*dst, msgText("kept"), 1500000000);
  // The second message cannot be delivered: its header is refused.
  auto second = rows(box->Index(), "select mid from info where uid = 2");
  write(record(*box, second[0][0]).Params["path"],  " folded first line\r\nSubject: x\r\n\r\n");
  auto st = box->CopyTo(ctx, "1:*", 0, 0, 0, *dst, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), common::errors::ErrImapMailboxOsError);
  const auto left = names(dir / ".Dst" / "cur");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with(kept));
  EXPECT_EQ(names(dir / ".Dst" / "tmp"), Names{});
  EXPECT_EQ(rows(dst->Index(), "select mid from info"), (Rows{{kept}}));
  EXPECT_EQ(dst->GetUidNext(ctx), 4u);  // the copies' UIDs stay used
  expectSound(dst->Index());
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::maildir::mbox
