#include "cmd/app/app.hpp"
#include "internal/plugins/settingsdb/settings.hpp"

namespace vesk::cmd::app {

std::shared_ptr<plugins::settingsdb::Plugin> SourceSettings;
std::shared_ptr<plugins::settingsdb::Plugin> TargetSettings;
std::map<std::string, std::string> settParams;

void MakeSourceActive() { plugins::settingsdb::Settings.Set(SourceSettings); }

TargetActive::TargetActive() { plugins::settingsdb::Settings.Set(TargetSettings); }

TargetActive::~TargetActive() { MakeSourceActive(); }

}  // namespace vesk::cmd::app
