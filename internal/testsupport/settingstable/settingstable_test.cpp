// The table of typed-operation cases against the in-memory store, the reference every real store
// is compared with.
#include "internal/testsupport/settingstable/settingstable.hpp"

#include <gtest/gtest.h>

#include "internal/testsupport/memsettings/memsettings.hpp"

namespace vesk::testsupport::settingstable {
namespace {

TEST(SettingsTableTest, InMemoryStoreAnswersEveryCase) {
  auto store = std::make_shared<memsettings::Store>();
  RunAll(Context::Background(), Target{
                                    .store = store,
                                    .reader = nullptr,
                                    .stored = [&](std::string_view key) -> std::optional<Stored> {
                                      auto row = store->Stored(key);
                                      if (!row) return std::nullopt;
                                      return Stored{row->Strings, row->Ints, row->Floats, row->Bool};
                                    },
                                });
}

}  // namespace
}  // namespace vesk::testsupport::settingstable
