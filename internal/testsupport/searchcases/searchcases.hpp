// The SEARCH criteria cases that every mail storage's parser must read alike: a folder of fixed
// counts and flags, and the table of criteria texts with the tree or the error they give.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/plugins/mailstorage/imap/search/criteria.hpp"

namespace vesk::testsupport {

// A folder of 3 messages with UIDNEXT 10 that knows the flags of `tokens` (names in lower
// case) and counts how often each hook was asked.
class FakeSearchFolder final : public plugins::mailstorage::imap::search::SearchFolder {
public:
  FakeSearchFolder();

  Result<uint64_t> GetCurrentMsgCount(const Context& ctx) override;
  Result<uint64_t> GetUidNext(const Context& ctx) override;
  Result<std::optional<std::string>> LookupFlag(const Context& ctx,
                                                std::string_view name) override;

  uint64_t msgCount = 3;
  uint64_t uidNext = 10;
  std::map<std::string, std::string> tokens;
  std::vector<std::string> lookedUp;  // the names LookupFlag was asked for, in order
};

struct SearchParseCase {
  std::string_view query;
  // The rendering of the parsed tree, or the exact error text when `isError`.
  std::string_view want;
  bool isError = false;
};

// The table, read against a FakeSearchFolder as constructed.
const std::vector<SearchParseCase>& SearchParseCases();

}  // namespace vesk::testsupport
