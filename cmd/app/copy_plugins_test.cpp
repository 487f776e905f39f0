/*
 * Runs the queue, user-directory and mail-storage steps against fake plug-ins held in a scoped
 * registry. The stores carry the lists and bindings under their text keys, while each fake keeps
 * the settings records that the steps fetch with GetSettings and hand back with SetSettings. The
 * tests check the copied values, that a failed read phase leaves the target untouched, that
 * repeated runs add no duplicates, and that the source is active again after success or failure.
 */
#include <gtest/gtest.h>

#include <any>

#include "cmd/app/copy_fixture_test.hpp"
#include "internal/common/errors/errors.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/testsupport/fakeplugins/fakeplugins.hpp"
#include "internal/testsupport/fakeplugins/scoped_pool.hpp"

namespace vesk::cmd::app {
namespace {

using Strings = std::vector<std::string>;
namespace fake = testsupport::fakeplugins;

class CopyPluginsTest : public CopyStepTest {
protected:
  // The base fixture is set up first, and then the fakes are registered. Name and number together
  // must match what the steps ask the registry for, or pluginOf would not find the fake.
  void SetUp() override {
    CopyStepTest::SetUp();
    ASSERT_TRUE(pool.registry->Set(ctx, "fakeQueue", 3, queue));
    ASSERT_TRUE(pool.registry->Set(ctx, "fakeUserDB", 1, userdb));
    ASSERT_TRUE(pool.registry->Set(ctx, "fakeStorage", 2, storage));
  }

  std::string StoredText(const std::optional<plugins::base::SettingsRecord>& r) {
    return r ? std::any_cast<std::string>(*r) : "<none>";
  }

  fake::ScopedPool pool;
  // The fixture keeps its own references to the fakes, so a test can fill and inspect the very
  // objects the registry hands to the steps.
  std::shared_ptr<fake::SmtpQueue> queue = std::make_shared<fake::SmtpQueue>("fakeQueue", "queue");
  std::shared_ptr<fake::UserDB> userdb = std::make_shared<fake::UserDB>("fakeUserDB", "users");
  std::shared_ptr<fake::MailStorage> storage = std::make_shared<fake::MailStorage>("fakeStorage", "boxes");
};

TEST_F(CopyPluginsTest, QueueWithoutNameCopiesNothing) {
  ASSERT_TRUE(copyQueue(ctx));
  // No call at all may reach the target, because copyQueue returns on the empty name before it
  // switches stores.
  EXPECT_TRUE(target->Calls().empty());
  EXPECT_FALSE(queue->Stored("").has_value());
}

TEST_F(CopyPluginsTest, QueueSettingsPassThroughItsPlugin) {
  ASSERT_TRUE(source->SetString(ctx, "SmtpQueue", "fakeQueue"));
  // A queue's record is kept under the empty key, the same one copyQueue passes to both
  // GetSettings and SetSettings.
  ASSERT_TRUE(queue->SetSettings(ctx, "", std::string("queue params")));
  ASSERT_TRUE(copyQueue(ctx));
  EXPECT_EQ(StoredText(queue->Stored("")), "queue params");
  EXPECT_TRUE(SourceIsActive());

  // A name that is not registered must fail with an error still recognisable through the trace
  // wrapping added by pluginOf and by the step.
  ASSERT_TRUE(source->SetString(ctx, "SmtpQueue", "missingQueue"));
  const Status st = copyQueue(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), common::errors::ErrPluginsNoSuchPlugin));
}

TEST_F(CopyPluginsTest, UserDirectorySourcesAndTheirBindings) {
  ASSERT_TRUE(source->SetStringList(ctx, "UserDBProviders", Strings{"src1", "src2"}));
  for (const char* id : {"src1", "src2"}) {
    const std::string k = std::string("UserDBProviders|") + id + "|";
    ASSERT_TRUE(source->SetString(ctx, k + "Name", std::string("Name ") + id));
    ASSERT_TRUE(source->SetString(ctx, k + "MailDomain", "example.com"));
    ASSERT_TRUE(source->SetString(ctx, k + "PluginName", "fakeUserDB"));
    ASSERT_TRUE(source->SetString(ctx, k + "PluginDesc", "users"));
    // Only src2 gets true, so the checks below cover both values of the flag and would notice the
    // two sources being mixed up.
    ASSERT_TRUE(source->SetBool(ctx, k + "UseInGal", std::string(id) == "src2"));
    ASSERT_TRUE(userdb->SetSettings(ctx, id, std::string("settings of ") + id));
  }
  // The target already lists src1, so only src2 may be appended: the result is src1, src2 and not
  // src1, src1, src2.
  ASSERT_TRUE(target->SetStringList(ctx, "UserDBProviders", Strings{"src1"}));

  ASSERT_TRUE(copyUserDBs(ctx));
  EXPECT_EQ(target->GetStringList(ctx, "UserDBProviders").value(), (Strings{"src1", "src2"}));
  EXPECT_EQ(target->GetString(ctx, "UserDBProviders|src2|Name").value(), "Name src2");
  EXPECT_EQ(target->GetString(ctx, "UserDBProviders|src1|MailDomain").value(), "example.com");
  EXPECT_EQ(target->GetString(ctx, "UserDBProviders|src1|PluginName").value(), "fakeUserDB");
  EXPECT_EQ(target->GetString(ctx, "UserDBProviders|src1|PluginDesc").value(), "users");
  EXPECT_FALSE(target->GetBool(ctx, "UserDBProviders|src1|UseInGal").value());
  EXPECT_TRUE(target->GetBool(ctx, "UserDBProviders|src2|UseInGal").value());
  EXPECT_EQ(StoredText(userdb->Stored("src2")), "settings of src2");
  EXPECT_TRUE(SourceIsActive());
}

TEST_F(CopyPluginsTest, NoSourcesNeverTouchTheTarget) {
  ASSERT_TRUE(copyUserDBs(ctx));
  EXPECT_TRUE(target->Calls().empty());
}

// The binding names a registered plug-in, but the fake holds no record for src1. GetSettings
// therefore fails in the reading pass, before the target is made active.
TEST_F(CopyPluginsTest, ASourceWithoutSettingsStopsBeforeAnyWrite) {
  ASSERT_TRUE(source->SetStringList(ctx, "UserDBProviders", Strings{"src1"}));
  ASSERT_TRUE(source->SetString(ctx, "UserDBProviders|src1|PluginName", "fakeUserDB"));
  const Status st = copyUserDBs(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(common::trace::UnTrace(st.error()).Message(), "no settings for this key");
  EXPECT_TRUE(target->Calls().empty());
}

TEST_F(CopyPluginsTest, MailDomainsAndTheirStorageSettings) {
  ASSERT_TRUE(source->SetStringList(ctx, "MailStorages", Strings{"example.com", "example.org"}));
  for (const char* d : {"example.com", "example.org"}) {
    ASSERT_TRUE(source->SetString(ctx, std::string("MailStorages|") + d + "|PluginName", "fakeStorage"));
    ASSERT_TRUE(source->SetString(ctx, std::string("MailStorages|") + d + "|PluginDesc", "boxes"));
    // The text differs for each domain, so a record stored under the wrong domain would show.
    ASSERT_TRUE(storage->SetSettings(ctx, d, std::string("storage of ") + d));
  }
  ASSERT_TRUE(copyMailstorages(ctx));
  EXPECT_EQ(target->GetStringList(ctx, "MailStorages").value(), (Strings{"example.com", "example.org"}));
  EXPECT_EQ(target->GetString(ctx, "MailStorages|example.org|PluginName").value(), "fakeStorage");
  EXPECT_EQ(target->GetString(ctx, "MailStorages|example.org|PluginDesc").value(), "boxes");
  EXPECT_EQ(StoredText(storage->Stored("example.org")), "storage of example.org");
  EXPECT_TRUE(SourceIsActive());

  // A second run appends nothing again.
  ASSERT_TRUE(copyMailstorages(ctx));
  EXPECT_EQ(target->GetStringList(ctx, "MailStorages").value(), (Strings{"example.com", "example.org"}));
}

TEST_F(CopyPluginsTest, AFailedSetSettingsEndsTheStepWithTheSourceActive) {
  ASSERT_TRUE(source->SetStringList(ctx, "MailStorages", Strings{"example.com"}));
  ASSERT_TRUE(source->SetString(ctx, "MailStorages|example.com|PluginName", "fakeStorage"));
  ASSERT_TRUE(storage->SetSettings(ctx, "example.com", std::string("x")));
  // The fault hits the store's write of PluginDesc, which comes after the list append and
  // PluginName but before the plug-in's SetSettings. The panic raised there must come back as the
  // step's error with its message intact.
  target->SetFault([](std::string_view op, std::string_view key) {
    return op == "SetString" && key == "MailStorages|example.com|PluginDesc" ? NewError("full") : Error();
  });
  const Status st = copyMailstorages(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(common::trace::UnTrace(st.error()).Message(), "full");
  EXPECT_TRUE(SourceIsActive());
}

TEST_F(CopyPluginsTest, AListThatCannotBeReadFailsTheStepWithoutADuplicate) {
  // A store that cannot answer whether an entry is listed must not get the entry a second time.
  ASSERT_TRUE(source->SetStringList(ctx, "UserDBProviders", Strings{"src1"}));
  ASSERT_TRUE(source->SetString(ctx, "UserDBProviders|src1|PluginName", "fakeUserDB"));
  ASSERT_TRUE(userdb->SetSettings(ctx, "src1", std::string("settings of src1")));
  ASSERT_TRUE(source->SetStringList(ctx, "MailStorages", Strings{"example.com"}));
  ASSERT_TRUE(source->SetString(ctx, "MailStorages|example.com|PluginName", "fakeStorage"));
  ASSERT_TRUE(storage->SetSettings(ctx, "example.com", std::string("x")));
  ASSERT_TRUE(target->SetStringList(ctx, "UserDBProviders", Strings{"src1"}));
  ASSERT_TRUE(target->SetStringList(ctx, "MailStorages", Strings{"example.com"}));
  bool failing = true;
  // Captures failing by reference, so the same fault can be switched off for the final check. Both
  // ways of asking about list contents are refused, whichever one the step uses.
  target->SetFault([&](std::string_view op, std::string_view key) {
    const bool read = op == "GetStringList" || op == "StrListContains";
    return failing && read && (key == "UserDBProviders" || key == "MailStorages") ? NewError("store unavailable")
                                                                                  : Error();
  });
  // Pairs each list key with the step that appends to it, so both steps go through the same
  // checks.
  const struct {
    const char* list;
    Status (*step)(const Context&);
  } cases[] = {{"UserDBProviders", copyUserDBs}, {"MailStorages", copyMailstorages}};
  for (const auto& c : cases) {
    failing = true;
    const Status st = c.step(ctx);
    ASSERT_FALSE(st) << c.list;
    // Looks for the text inside the message, which allows for wording added when the panic is
    // turned into an Error.
    EXPECT_NE(st.error().Message().find("store unavailable"), std::string::npos) << st.error().Message();
    EXPECT_TRUE(SourceIsActive());
    // The fault would also refuse the test's own read of the list, so it is lifted first.
    failing = false;
    // The comparison goes through std::string because two const char pointers would compare
    // addresses, not text.
    EXPECT_EQ(target->GetStringList(ctx, c.list).value(), Strings{c.list == std::string("MailStorages") ? "example.com" : "src1"});
  }
}

}  // namespace
}  // namespace vesk::cmd::app
