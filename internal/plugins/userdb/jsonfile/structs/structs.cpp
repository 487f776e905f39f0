/*
 * Converts the content of a source's file to JSON and back, for the encoder and decoder in
 * udb/file.cpp. Both directions must use the same member names, or saved lists would not be found
 * again on loading.
 */
#include "internal/plugins/userdb/jsonfile/structs/structs.hpp"

namespace vesk::plugins::userdb::jsonfile::structs {

void to_json(types::Json& j, const JsonDB& v) {
  j = types::Json::object();
  j["Users"] = types::EncodeJson(v.Users);
  j["Groups"] = types::EncodeJson(v.Groups);
  j["Redirects"] = types::EncodeJson(v.Redirects);
}

void from_json(const types::Json& j, JsonDB& v) {
  types::DecodeJsonObject(j, {
                                 types::Member("Users", v.Users),
                                 types::Member("Groups", v.Groups),
                                 types::Member("Redirects", v.Redirects),
                             });
}

}  // namespace vesk::plugins::userdb::jsonfile::structs
