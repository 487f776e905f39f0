/*
 * These tests pin down how Is compares errors and which text each shared error value carries.
 * Matching is tried on small local errors, and the shared values are then read through Message.
 */
#include "internal/common/errors/errors.hpp"

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(ErrorTest, StandardMatching) {
  const Error a = NewError("a");
  const Error sameText = NewError("a");
  // The wrapper's text repeats "a", but it matches through the wrapped handle, not through its
  // text.
  const Error wrapped = WrapError("outer: a", a);
  EXPECT_TRUE(Is(a, a));
  EXPECT_FALSE(Is(a, sameText));  // identity, not text
  EXPECT_TRUE(Is(wrapped, a));
  // Matching runs only from the outer error inwards, so an inner error does not match its wrapper.
  EXPECT_FALSE(Is(a, wrapped));
  EXPECT_TRUE(Is(Error(), Error()));
  EXPECT_FALSE(Is(a, Error()));
  EXPECT_FALSE(Is(Error(), a));
  EXPECT_EQ(Error().Message(), "<nil>");
}

TEST(ErrorTest, SharedValuesHaveTheirTexts) {
  using namespace common::errors;
  // Copying an Error into the table copies the handle, so each row still names the shared object.
  const std::pair<Error, std::string_view> values[] = {
      {ErrUserDBNoSuchProvider, "no userdb provider with this source id"},
      {ErrPluginsNoSuchPlugin, "plugin not found"},
      {ErrImapMailboxOsError, "mailbox. os error"},
      {ErrImapMailboxNameDoesNotExists, "mailbox does not exists"},
      {ErrImapMailboxBusy, "mailbox busy"},
      {ErrImapUserQuotaExceeded, "user quota exceeded"},
      {ErrNotImplemented, "not implemented"},
      {ErrPluginsUserDBNotLoadedAny, "no userdb plugins loaded"},
      {ErrPluginsMailstorageNotLoadedAny, "no mailstorage plugins loaded"},
      {ErrPluginsSmtpQueueNotLoadedAny, "no smtp queue plugins loaded"},
      {ErrPluginsSettingsDbNotLoadedAny, "no settings db plugins loaded"},
  };
  for (const auto& [err, text] : values) EXPECT_EQ(err.Message(), text);
}

}  // namespace
}  // namespace vesk
