// What an IMAP folder knows of one message without reading it; a message view carries it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace vesk::common::message {

// What an IMAP folder knows of one message without reading it.
struct ImapMsgInfo {
  uint64_t Uid = 0;                           // the message's UID in its folder
  uint64_t Num = 0;                           // its message sequence number
  std::string Mid;                            // the storage's message identifier
  int64_t Date = 0;                           // internal date, Unix seconds
  int64_t Size = 0;                           // size in bytes
  std::map<std::string, std::string> Params;  // free-form per-message values of the storage

  friend bool operator==(const ImapMsgInfo&, const ImapMsgInfo&) = default;
};

}  // namespace vesk::common::message
