// One mail domain's settings under the plug-in root, as every mail storage keeps them.
#pragma once

#include "internal/plugins/mailstorage/domainsettings/domain_settings.hpp"

namespace vesk::plugins::mailstorage::pgsql2::tools {

using domainsettings::DomainList;
using domainsettings::DomainSettings;
using domainsettings::Listed;
using domainsettings::ListedInt;
using domainsettings::QuotaThresholdOrDefault;

}  // namespace vesk::plugins::mailstorage::pgsql2::tools
