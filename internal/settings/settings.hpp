// The settings model: one process-wide variable per setting group, made by Init.
#pragma once

#include "internal/settings/auth/auth.hpp"
#include "internal/settings/cals/cals.hpp"
#include "internal/settings/http_svc/http_svc.hpp"
#include "internal/settings/imap/imap.hpp"
#include "internal/settings/lmtp/lmtp.hpp"
#include "internal/settings/log/log.hpp"
#include "internal/settings/lorvo/lorvo.hpp"
#include "internal/settings/queue/queue.hpp"
#include "internal/settings/reports/reports.hpp"
#include "internal/settings/rules/rules.hpp"
#include "internal/settings/smtp/smtp.hpp"
#include "internal/settings/spamav/spamav.hpp"
#include "internal/settings/srv/srv.hpp"
#include "internal/settings/system/system.hpp"
#include "internal/settings/transport_encryption/transport_encryption.hpp"
#include "internal/settings/web/web.hpp"

namespace vesk::settings {

// The setting groups. Before Init their handles have empty keys; Init is called once, on the
// command's thread before any other thread uses them, and they never change afterwards.
extern srv::Srv Srv;
extern auth::Auth Auth;
extern smtp::SMTP SMTP;
extern queue::Queue Queue;
extern lmtp::LMTP LMTP;
extern imap::IMAP IMAP;
extern web::Web Web;
extern http_svc::HTTP HTTP;
extern spamav::SpamAV SpamAV;
extern transport_encryption::TransportEnc TransportEnc;
extern system::System System;
extern log::Log Log;
extern reports::Reports Reports;
extern cals::Calendars Cals;
extern lorvo::Lorvo Lorvo;
extern rules::AddressRules AddressRules;

// Makes every group with its package's New, in the order above. Reads no store.
void Init();

}  // namespace vesk::settings
