// JSON form of the user-directory records: members named after the fields, in field order.

#include "internal/types/directory.hpp"

namespace vesk::types {

namespace {

// Adds a group's four own members to an object that the caller has already made. Both group
// encoders call it, so the two forms can't drift apart in names or order.
void PutGroup(Json& j, const Group& v) {
  j["Gid"] = v.Gid;
  j["Name"] = v.Name;
  j["Email"] = v.Email;
  // An absent list is written as null and an empty one as [], so the two stay distinct in the
  // stored text.
  j["AlternateEmails"] = EncodeJson(v.AlternateEmails);
}

}  // namespace

void to_json(Json& j, const User& v) {
  // Starts from a fresh object, so nothing that j held before remains among the members.
  j = Json::object();
  j["Uid"] = v.Uid;
  j["Email"] = v.Email;
  j["Password"] = v.Password;
  j["DisplayName"] = v.DisplayName;
  j["AlternateEmails"] = EncodeJson(v.AlternateEmails);
  j["Quota"] = v.Quota;
}

void from_json(const Json& j, User& v) {
  // Each Member pairs a JSON name with a reference to a field of v, so decoding fills v in place.
  // The names must match those that to_json writes, or a stored value won't find its field again.
  DecodeJsonObject(j, {
                          Member("Uid", v.Uid),
                          Member("Email", v.Email),
                          Member("Password", v.Password),
                          Member("DisplayName", v.DisplayName),
                          Member("AlternateEmails", v.AlternateEmails),
                          Member("Quota", v.Quota),
                      });
}

// Chosen by static type: a GroupWithMembers passed as a const Group& lands here and loses its two
// member lists.
void to_json(Json& j, const Group& v) {
  j = Json::object();
  PutGroup(j, v);
}

void from_json(const Json& j, Group& v) {
  DecodeJsonObject(j, {
                          Member("Gid", v.Gid),
                          Member("Name", v.Name),
                          Member("Email", v.Email),
                          Member("AlternateEmails", v.AlternateEmails),
                      });
}

void to_json(Json& j, const GroupWithMembers& v) {
  j = Json::object();
  // Runs before the member lists are added, which puts the group's own fields first in the text.
  PutGroup(j, v);
  j["MemberGroups"] = EncodeJson(v.MemberGroups);
  j["MemberUsers"] = EncodeJson(v.MemberUsers);
}

void from_json(const Json& j, GroupWithMembers& v) {
  // Decoding has no shared counterpart to PutGroup, so the four inherited fields are listed again
  // here. A field added to Group needs an entry in both group decoders as well as in PutGroup.
  DecodeJsonObject(j, {
                          Member("Gid", v.Gid),
                          Member("Name", v.Name),
                          Member("Email", v.Email),
                          Member("AlternateEmails", v.AlternateEmails),
                          Member("MemberGroups", v.MemberGroups),
                          Member("MemberUsers", v.MemberUsers),
                      });
}

void to_json(Json& j, const Redirect& v) {
  j = Json::object();
  j["Rid"] = v.Rid;
  j["Email"] = v.Email;
  j["Destinations"] = EncodeJson(v.Destinations);
  j["Name"] = v.Name;
}

void from_json(const Json& j, Redirect& v) {
  DecodeJsonObject(j, {
                          Member("Rid", v.Rid),
                          Member("Email", v.Email),
                          Member("Destinations", v.Destinations),
                          Member("Name", v.Name),
                      });
}

}  // namespace vesk::types
