// JSON form of the relay host and of the delivery hints.

#include "internal/types/queue.hpp"

namespace vesk::types {

// Empty and zero values are written too, and the order of assignment is the key order of the text.
void to_json(Json& j, const SmartHost& v) {
  j = Json::object();
  j["Host"] = v.Host;
  j["Port"] = v.Port;
  j["User"] = v.User;
  j["Pass"] = v.Pass;
}

void from_json(const Json& j, SmartHost& v) {
  DecodeJsonObject(j, {
                          Member("Host", v.Host),
                          Member("Port", v.Port),
                          Member("User", v.User),
                          Member("Pass", v.Pass),
                      });
}

void to_json(Json& j, const MessageMeta& v) {
  j = Json::object();
  // Set before the other keys because the object keeps insertion order; when false the key is left
  // out and the text starts with "SmartHost".
  if (v.IsReply) j["is_reply"] = true;
  j["SmartHost"] = v.SmartHost;
  j["ModeratedMsgSender"] = v.ModeratedMsgSender;
  j["IsCalendarSender"] = v.IsCalendarSender;
}

void from_json(const Json& j, MessageMeta& v) {
  // A missing key is accepted: `{}` read into a fresh MessageMeta keeps its defaults, so an absent
  // "is_reply" reads as false.
  DecodeJsonObject(j, {
                          Member("is_reply", v.IsReply),
                          Member("SmartHost", v.SmartHost),
                          Member("ModeratedMsgSender", v.ModeratedMsgSender),
                          Member("IsCalendarSender", v.IsCalendarSender),
                      });
}

}  // namespace vesk::types
