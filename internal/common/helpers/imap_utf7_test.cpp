#include "internal/common/helpers/imap_utf7.hpp"

#include <gtest/gtest.h>

namespace vesk::common::helpers {
namespace {

TEST(ImapUtf7Test, WholeNamesAndEmptyOnError) {
  EXPECT_EQ(FromImap4Utf7("~peter/mail/&U,BTFw-/&ZeVnLIqe-"), "~peter/mail/台北/日本語");
  EXPECT_EQ(ToImap4Utf7("~peter/mail/台北/日本語"), "~peter/mail/&U,BTFw-/&ZeVnLIqe-");
  EXPECT_EQ(ToImap4Utf7("Entwürfe"), "Entw&APw-rfe");
  EXPECT_EQ(ToImap4Utf7("\xFF"), "&,,0-");
  for (const char* bad : {"&AOk", "&AOk-&AOk-", "&AEE-", "&AOk=-", "&2D0-", "a\tb", "caf\xC3\xA9"}) {
    EXPECT_EQ(FromImap4Utf7(bad), "") << bad;
  }
  // A long name whose segments do not fit the first output buffer.
  std::string utf8;
  std::string utf7;
  for (int i = 0; i < 50; ++i) {
    utf8 += "日本語/";
    utf7 += "&ZeVnLIqe-/";
  }
  EXPECT_EQ(ToImap4Utf7(utf8), utf7);
  EXPECT_EQ(FromImap4Utf7(utf7), utf8);
}

}  // namespace
}  // namespace vesk::common::helpers
