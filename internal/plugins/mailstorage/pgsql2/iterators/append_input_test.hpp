// What an APPEND would store for a message's bytes, built the way the storage builds it: the
// structure texts converted to UTF-8 and the header items of every entity.
#pragma once

#include <string>
#include <vector>

#include "internal/common/helpers/bytes_reader_writer.hpp"
#include "internal/plugins/mailstorage/imap/structure.hpp"
#include "internal/plugins/mailstorage/pgsql2/imap_tools/imap_tools.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/messages.hpp"

namespace vesk::plugins::mailstorage::pgsql2::iterators {

inline sql::AddMsgInput AppendInput(const Context& ctx, const std::string& bytes, int64_t date,
                                    std::vector<std::string> flags = {}) {
  sql::AddMsgInput in;
  in.folderName = "INBOX";
  in.dateTs = date;
  in.size = static_cast<int64_t>(bytes.size());
  in.flags = std::move(flags);
  in.body = bytes;
  if (auto s = imap::BuildStructure(bytes, imap::StructureOptions{.toUtf8 = true})) {
    in.envelope = s->Envelope;
    in.bodyStruct = s->Body;
    in.bodyStructExt = s->Bodystructure;
  }
  if (auto view = imap_tools::GetRawImapMessage(ctx, common::helpers::NewBytesReaderWriter(bytes))) {
    for (const auto& part : imap_tools::GetPartsHeaders(ctx, **view)) {
      for (const auto& item : part.Items) {
        in.headerItems.push_back({part.Path, item.Name, item.RawValue, item.DecodedValue});
      }
    }
    (void)(*view)->Close();
  }
  return in;
}

}  // namespace vesk::plugins::mailstorage::pgsql2::iterators
