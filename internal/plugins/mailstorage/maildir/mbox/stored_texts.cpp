#include "internal/plugins/mailstorage/maildir/mbox/stored_texts.hpp"

#include "internal/plugins/mailstorage/imap/structure.hpp"

namespace vesk::plugins::mailstorage::maildir::mbox {

types::MsgBodystructure buildBodyStructs(common::rawmessage::RawEntity& msg) {
  auto [body, full] = imap::BodyAndBodystructure(msg);
  return types::MsgBodystructure{std::move(body), std::move(full)};
}

std::string buildEnvelope(const common::rawmessage::RawEntity& msg) { return imap::EnvelopeFields(msg.header); }

}  // namespace vesk::plugins::mailstorage::maildir::mbox
