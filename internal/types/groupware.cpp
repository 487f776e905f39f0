// JSON form of an event's wanted resource: "CategoryId", "OfficeId" and "Id", absent ids as null.

#include "internal/types/groupware.hpp"

namespace vesk::types {

void to_json(Json& j, const EventResourceData& v) {
  j = Json::object();
  j["CategoryId"] = v.CategoryId;
  j["OfficeId"] = EncodeJson(v.OfficeId);
  j["Id"] = EncodeJson(v.Id);
}

void from_json(const Json& j, EventResourceData& v) {
  DecodeJsonObject(j, {
                          Member("CategoryId", v.CategoryId),
                          Member("OfficeId", v.OfficeId),
                          Member("Id", v.Id),
                      });
}

}  // namespace vesk::types
