/*
 * Builds the SMTP group and its four nested groups in one expression. The designated initializers
 * have to keep the order in which the structs declare their fields, or the code won't compile.
 */
#include "internal/settings/smtp/smtp.hpp"

namespace vesk::settings::smtp {

// Keys are spelled as the stored data has them, not as the fields are: BlackWhiteLists uses
// SmtpAcl, and FullallowedHosts has a small a. Tidying a key would make its handle miss values
// already stored.
SMTP New() {
  return {
    .ListenIP = base::NewString("SMTPListenIP"),
    .PlainListenPort = base::NewInt64("SMTPListenPort"),
    .SslListenPort = base::NewInt64("SMTPSListenPort"),
    .MaxClients = base::NewInt64("SMTPMaxClients"),
    .Access = {
        .BlackWhiteLists = base::NewBool("SmtpAcl"),
        .FullAllowedHosts = base::NewStringList("FullallowedHosts"),
        .AllowEmptySenderForFullAllowedHosts = base::NewBool("AllowEmptySenderForFullallowedHosts"),
    },
    .GreyList = {
        .Enable = base::NewBool("CheckGreylist"),
        .RecordLifetimeHours = base::NewInt64("GreylistRecordLifetimeHours"),
        .WhitelistRecordLifetimeHours = base::NewInt64("WhitelistRecordLifetimeHours"),
        .CleanExpiredGreyRecordsIntervalSec = base::NewInt64("CleanExpiredGreyrecordsIntervalSec"),
        .SkipDomains = base::NewStringList("GreylistSkipDomains"),
    },
    .DNSBL = {
        .Enable = base::NewBool("CheckDnsbl"),
        .ListedAtThreshold = base::NewInt64("DnsblListedAtThreshold"),
    },
    .SPF = {
        .BlockSpfFailedSenders = base::NewBool("BlockSpfFailedSenders"),
        .AllowSPFNoneOrNeutral = base::NewBool("AllowSPFNoneOrNeutral"),
    },
  };
}

}  // namespace vesk::settings::smtp
