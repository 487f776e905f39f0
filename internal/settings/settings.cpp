/*
 * Defines the process-wide setting groups and fills them by assigning each one what its package's
 * New returns.
 */
#include "internal/settings/settings.hpp"

namespace vesk::settings {

srv::Srv Srv;
auth::Auth Auth;
smtp::SMTP SMTP;
queue::Queue Queue;
lmtp::LMTP LMTP;
imap::IMAP IMAP;
web::Web Web;
http_svc::HTTP HTTP;
spamav::SpamAV SpamAV;
transport_encryption::TransportEnc TransportEnc;
system::System System;
log::Log Log;
reports::Reports Reports;
cals::Calendars Cals;
lorvo::Lorvo Lorvo;
rules::AddressRules AddressRules;

// The assignments take no lock, so a thread reading a handle meanwhile would race with them.
// Running it again replaces the handles in place, so pointers to them stay valid.
void Init() {
  Srv = srv::New();
  Auth = auth::New();
  SMTP = smtp::New();
  Queue = queue::New();
  LMTP = lmtp::New();
  IMAP = imap::New();
  Web = web::New();
  HTTP = http_svc::New();
  SpamAV = spamav::New();
  TransportEnc = transport_encryption::New();
  System = system::New();
  Log = log::New();
  Reports = reports::New();
  Cals = cals::New();
  Lorvo = lorvo::New();
  AddressRules = rules::New();
}

}  // namespace vesk::settings
