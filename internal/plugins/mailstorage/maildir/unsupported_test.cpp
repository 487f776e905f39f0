/*
 * Pins down what a Maildir storage answers to the operations it does not support. The first test
 * walks a table of calls, each deferred in a lambda, and checks the error text and whether the
 * error carries a trace. The second repeats the calls that answer false, empty or nothing for
 * several domains while a journal writer collects log lines, and expects none. That journal setup
 * is process-wide state, so the test saves the configuration first and puts it back once the loop
 * is done.
 */
#include <functional>

#include <gtest/gtest.h>

#include "internal/common/journal/journal.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/mailstorage/maildir/maildir_storage.hpp"

namespace vesk::plugins::mailstorage::maildir {
namespace {

namespace trace = common::trace;

// The error of a result, or null when it succeeded.
template <typename R>
Error Err(const R& r) {
  // error() is read only on failure, so a successful result yields a default Error, which tests as
  // false.
  return r ? Error() : r.error();
}

TEST(UnsupportedTest, EveryOperationGivesItsFixedAnswer) {
  maildirStorage storage;
  Plugin& plugin = storage;
  const Context ctx = Context::Background();
  const std::vector<std::string> grantees{"a@example.com"};
  // The DeleteMessages row captures this vector by reference, so it has to outlive the table.
  const std::vector<uint32_t> uids{1, 2};

  // One expected answer. The call is stored rather than made here, so that it runs inside the loop
  // under the SCOPED_TRACE naming its operation.
  struct Row {
    const char* op;
    std::function<Error()> call;
    const char* text;  // empty: no error
    // Not looked at when text is empty, because the loop moves on before reaching it.
    bool traced;
  };
  // GetCalendar, GetHost and GetRecoveryName stand for the inherited operations, whose answer is
  // traced; the remaining rows cover answers that maildirStorage defines itself.
  const std::vector<Row> rows = {
      {"GetCalendar", [&] { return Err(plugin.GetCalendar(ctx, "example.com", 1)); },
       "not implemented", true},
      {"GetHost", [&] { return Err(plugin.GetHost(ctx, "example.com")); }, "not implemented",
       true},
      {"GetRecoveryName", [&] { return Err(plugin.GetRecoveryName(ctx, "example.com")); },
       "not implemented", true},
      {"GetMailsPermDeletionInfo",
       [&] { return Err(plugin.GetMailsPermDeletionInfo(ctx, "example.com")); },
       "not implemented", false},
      {"StartMailsPermDeletion",
       [&] { return Err(plugin.StartMailsPermDeletion(ctx, "example.com", {})); },
       "not implemented", false},
      {"GetShareFreeTimeData",
       [&] { return Err(plugin.GetShareFreeTimeData(ctx, "example.com", "a@example.com")); },
       "now implemented", false},
      {"GetShareFreeTimeDataByToken",
       [&] { return Err(plugin.GetShareFreeTimeDataByToken(ctx, "example.com", "t")); },
       "now implemented", false},
      {"UpdateShareFreeTimeData",
       [&] { return Err(plugin.UpdateShareFreeTimeData(ctx, "example.com", {})); },
       "now implemented", false},
      {"Do", [&] { return Err(storage.Do(ctx, "anything", {})); }, "deprecated", true},
      {"ClearRecovery", [&] { return Err(plugin.ClearRecovery(ctx, "example.com", "a@e")); }, "",
       false},
      {"DropChangeStorage",
       [&] { return Err(plugin.DropChangeStorage(ctx, "example.com", "a@e")); }, "", false},
      {"PrepareInbox", [&] { return Err(plugin.PrepareInbox(ctx, "example.com", "a@e")); }, "",
       false},
      {"DeleteAllSharedAccessForUserBooks",
       [&] { return Err(plugin.DeleteAllSharedAccessForUserBooks(ctx, "example.com", "a")); }, "",
       false},
      {"DeleteAllSharedAccessForUserCalendars",
       [&] { return Err(plugin.DeleteAllSharedAccessForUserCalendars(ctx, "example.com", "a")); },
       "", false},
      {"DeleteBooking", [&] { return Err(storage.DeleteBooking(ctx, "example.com", 1)); },
       "not implemented", true},
      {"DeleteMessages",
       [&] { return Err(storage.DeleteMessages(ctx, "example.com", "a@e", "INBOX", uids)); },
       "not implemented", true},
      {"DeleteResource", [&] { return Err(storage.DeleteResource(ctx, "example.com", 1)); },
       "not implemented", true},
      {"GetEventCalsObjectsIds",
       [&] { return Err(storage.GetEventCalsObjectsIds(ctx, "example.com", 1)); },
       "not implemented", true},
      {"ResetEventApprovalCreatedAt",
       [&] { return Err(storage.ResetEventApprovalCreatedAt(ctx, "example.com", 1)); },
       "not implemented", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.op);
    const Error err = row.call();
    if (std::string(row.text).empty()) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    // A missing error ends the whole test here, so the rows after it are not run.
    ASSERT_TRUE(err);
    // Stripping the trace first lets one comparison serve both kinds of error: GetHost and
    // GetMailsPermDeletionInfo both have to come out as "not implemented", and only the next check
    // tells them apart.
    EXPECT_EQ(trace::UnTrace(err).Message(), row.text);
    EXPECT_EQ(trace::IsTracedError(err), row.traced);
    // A plain error must show the exact text without UnTrace as well, since callers compare it as
    // it stands.
    if (!row.traced) {
      EXPECT_EQ(err.Message(), row.text);
    }
  }
}

TEST(UnsupportedTest, TestsAnswerFalseAndQueriesAnswerEmpty) {
  maildirStorage storage;
  Plugin& plugin = storage;
  const Context ctx = Context::Background();
  const std::vector<std::string> grantees{"b@example.com"};
  namespace journal = common::journal;
  const auto saved = journal::Current();
  // Debug is switched on so that even a DEBUG line would reach the writer below and fail the test.
  journal::Configure({.targetType = 0, .debug = true});
  std::vector<std::string> logged;
  journal::SetJournalWriter([&](int, const std::string& m) { logged.push_back(m); });
  // The empty domain is included to show that the answers do not depend on the domain at all.
  for (const char* domain : {"example.com", "other.org", ""}) {
    SCOPED_TRACE(domain);
    EXPECT_FALSE(plugin.SharedFolderExists(ctx, domain, "Shared/Folder"));
    // Comparing with a successful Result holding false matters: a bare EXPECT_FALSE would also
    // pass if the call had failed.
    EXPECT_EQ(plugin.IsRecoveryEnabled(ctx, domain), Result<bool>(false));
    EXPECT_EQ(plugin.CheckMailboxSharedAccess(ctx, domain, "a@example.com", grantees),
              Result<bool>(false));
    EXPECT_FALSE(storage.IsSharedFolderOwner(ctx, domain, "Folder", "a@example.com"));
    auto events = plugin.GetReadyApprovalEvents(ctx, domain);
    ASSERT_TRUE(events);
    EXPECT_TRUE(events->empty());
    EXPECT_EQ(plugin.GetMboxInfo(ctx, domain, "a@example.com"), Result<MboxInfo>(MboxInfo{}));
    EXPECT_EQ(plugin.GetPrefix(std::string("a@") + domain), "");
    // These give nothing back and log nothing, not even a DEBUG line.
    plugin.AddSharedFolderAccess(ctx, domain, "F", "c@example.com", "a@example.com", "");
    plugin.DeleteSharedFolderAccess(ctx, domain, "F", "a@example.com", "");
    plugin.ResetStorageConns(domain);
  }
  // The writer holds a reference to logged, so it is removed before that vector goes out of scope.
  journal::SetJournalWriter(nullptr);
  journal::Configure(saved);
  // The streamed front() is evaluated only when the check fails, thus only when logged has an
  // element.
  EXPECT_TRUE(logged.empty()) << logged.front();
  EXPECT_FALSE(plugin.HaveSharedFolders());
  EXPECT_FALSE(plugin.SupportsCalsFeatures());
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::maildir
