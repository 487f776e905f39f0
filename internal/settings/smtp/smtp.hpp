// The setting group SMTP: SMTP listener and access settings.
// One handle per setting, each bound to the storage key shown beside it.
#pragma once

#include "internal/settings/base/handles.hpp"

namespace vesk::settings::smtp {

struct Access {
  base::Bool BlackWhiteLists;  // "SmtpAcl"
  base::StringList FullAllowedHosts;  // "FullallowedHosts"
  base::Bool AllowEmptySenderForFullAllowedHosts;  // "AllowEmptySenderForFullallowedHosts"
};

struct GreyList {
  base::Bool Enable;  // "CheckGreylist"
  base::Int64 RecordLifetimeHours;  // "GreylistRecordLifetimeHours"
  base::Int64 WhitelistRecordLifetimeHours;  // "WhitelistRecordLifetimeHours"
  base::Int64 CleanExpiredGreyRecordsIntervalSec;  // "CleanExpiredGreyrecordsIntervalSec"
  base::StringList SkipDomains;  // "GreylistSkipDomains"
};

struct DNSBL {
  base::Bool Enable;  // "CheckDnsbl"
  base::Int64 ListedAtThreshold;  // "DnsblListedAtThreshold"
};

struct SPF {
  base::Bool BlockSpfFailedSenders;  // "BlockSpfFailedSenders"
  base::Bool AllowSPFNoneOrNeutral;  // "AllowSPFNoneOrNeutral"
};

struct SMTP {
  base::String ListenIP;  // "SMTPListenIP"
  base::Int64 PlainListenPort;  // "SMTPListenPort"
  base::Int64 SslListenPort;  // "SMTPSListenPort"
  base::Int64 MaxClients;  // "SMTPMaxClients"
  smtp::Access Access;
  smtp::GreyList GreyList;
  smtp::DNSBL DNSBL;
  smtp::SPF SPF;
};

// A new group with one new handle per setting.
SMTP New();

}  // namespace vesk::settings::smtp
