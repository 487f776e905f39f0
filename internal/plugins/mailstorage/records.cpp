// JSON form of a further storage database, as the PostgreSQL storage keeps its list.

#include "internal/plugins/mailstorage/records.hpp"

namespace vesk::plugins::mailstorage {

using types::Member;

// Assigning a fresh object drops whatever j held before. The test compares the written text
// exactly, so renaming a key or moving a line here changes the stored form.
void to_json(types::Json& j, const MultiStorageParams& v) {
  j = types::Json::object();
  j["AccessKey"] = v.AccessKey;
  j["Host"] = v.Host;
  j["Port"] = v.Port;
  j["MboxesDb"] = v.MboxesDb;
  j["User"] = v.User;
  j["Pass"] = v.Pass;
  j["MaxConn"] = v.MaxConn;
  j["MailboxDistributionPattern"] = v.MailboxDistributionPattern;
}

void from_json(const types::Json& j, MultiStorageParams& v) {
  // Fills v in place from the same eight keys that to_json writes. A key spelled differently here
  // would not find the value that to_json stored.
  types::DecodeJsonObject(j, {
                                 Member("AccessKey", v.AccessKey),
                                 Member("Host", v.Host),
                                 Member("Port", v.Port),
                                 Member("MboxesDb", v.MboxesDb),
                                 Member("User", v.User),
                                 Member("Pass", v.Pass),
                                 Member("MaxConn", v.MaxConn),
                                 Member("MailboxDistributionPattern",
                                        v.MailboxDistributionPattern),
                             });
}

}  // namespace vesk::plugins::mailstorage
