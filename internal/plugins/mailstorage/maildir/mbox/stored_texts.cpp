/*
 * Both builders ignore their arguments and succeed with no text, so callers see neither an error
 * nor anything to store.
 */
#include "internal/plugins/mailstorage/maildir/mbox/stored_texts.hpp"

namespace vesk::plugins::mailstorage::maildir::mbox {

Result<std::optional<std::string>> buildBodyStruct(common::rawmessage::RawEntity&, bool) { return std::nullopt; }

Result<std::optional<std::string>> buildEnvelope(const common::rawmessage::RawEntity&) { return std::nullopt; }

}  // namespace vesk::plugins::mailstorage::maildir::mbox
