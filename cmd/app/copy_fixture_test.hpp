// Two in-memory settings stores as the source and the target of a copy step.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "cmd/app/app.hpp"
#include "internal/plugins/settingsdb/settings.hpp"
#include "internal/settings/settings.hpp"
#include "internal/testsupport/memsettings/memsettings.hpp"

namespace vesk::cmd::app {

// Wires a fresh pair of stores into the globals the copy steps work through, with the source
// active at the start of each test.
class CopyStepTest : public testing::Test {
protected:
  void SetUp() override {
    settings::Init();
    SourceSettings = source;
    TargetSettings = target;
    plugins::settingsdb::Settings.Set(source);
  }
  void TearDown() override {
    // The globals outlive the fixture, so they are cleared to keep one test's stores out of the
    // next.
    plugins::settingsdb::Settings.Set(nullptr);
    SourceSettings.reset();
    TargetSettings.reset();
  }

  // Compares the pointers, so equal contents in the two stores do not count.
  bool SourceIsActive() const { return plugins::settingsdb::Settings.Get() == SourceSettings; }

  const Context ctx = Context::Background();
  std::shared_ptr<testsupport::memsettings::Store> source =
      std::make_shared<testsupport::memsettings::Store>("sqliteSettingsDB");
  std::shared_ptr<testsupport::memsettings::Store> target =
      std::make_shared<testsupport::memsettings::Store>("pgsqlSettingsDB");
};

}  // namespace vesk::cmd::app
