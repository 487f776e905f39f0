// Records of outgoing mail: the relay host of a domain, the delivery hints that travel with a
// queued message, queue items, messages handed to a queue and deliveries to perform.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/types/json.hpp"

namespace vesk::common::message {
class MessageReaderWriter;
}  // namespace vesk::common::message

namespace vesk::types {

class Payload;  // the line-fed message buffer

// The relay host of a mail domain; no relay host is set when Host is empty.
struct SmartHost {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Pass;

  friend bool operator==(const SmartHost&, const SmartHost&) = default;
};

// Delivery hints of a queued message. In JSON, "is_reply" comes first and only when true.
struct MessageMeta {
  bool IsReply = false;
  std::string SmartHost;
  std::string ModeratedMsgSender;
  bool IsCalendarSender = false;

  friend bool operator==(const MessageMeta&, const MessageMeta&) = default;
};

// One queued recipient of an SMTP queue.
struct QueueItem {
  std::string QId;
  int64_t RetryCount = 0;        // delivery attempts made so far
  int64_t LastTryTimestamp = 0;  // time of the last attempt, Unix seconds
  std::string MessageId;         // identifier of the queued message
  std::string Helo;              // the sending client's HELO name
  std::string Ip;                // the sending client's address
  bool Tls = false;              // whether the message came over TLS
  int64_t RecvTimestamp = 0;     // time of receipt, Unix seconds
  std::string SenderEmail;       // envelope sender
  std::string RcptEmail;         // envelope recipient of this item
  std::optional<MessageMeta> Meta;

  friend bool operator==(const QueueItem&, const QueueItem&) = default;
};

// A message handed to an SMTP queue.
struct QueueMessage {
  std::shared_ptr<types::Payload> Payload;
  std::string IP;
  std::string Helo;
  std::string SenderEmail;
  std::vector<std::string> Recipients;
  bool TLS = false;
  std::string ID;
  std::vector<std::string> ListedAt;
  std::optional<MessageMeta> Meta;
};

// One delivery to perform.
struct DeliveryItem {
  std::string MID;
  std::string Helo;
  std::string IP;
  bool TLS = false;
  std::string Sender;
  std::string Rcpt;
  std::shared_ptr<common::message::MessageReaderWriter> MsgRW;  // holds the message
  std::string Body;                            // bytes
  std::optional<MessageMeta> Meta;
};

void to_json(Json& j, const SmartHost& v);
void from_json(const Json& j, SmartHost& v);
void to_json(Json& j, const MessageMeta& v);
void from_json(const Json& j, MessageMeta& v);

}  // namespace vesk::types
