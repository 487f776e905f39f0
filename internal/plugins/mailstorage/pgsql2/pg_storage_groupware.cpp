// The PostgreSQL storage plug-in's IP access by group (with the domain's parsed map kept 30
// seconds), meeting events with external approval, bookable resources and free-time sharing: each
// operation hands its arguments to the statements of the domain's main storage database.

#include <chrono>
#include <memory>

#include "internal/common/trace/trace.hpp"
#include "internal/common/util/cidr.hpp"
#include "internal/plugins/mailstorage/pgsql2/pg_storage.hpp"
#include "internal/plugins/mailstorage/pgsql2/pg_storage_registry.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/cidr_access.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/events.hpp"
#include "internal/plugins/mailstorage/pgsql2/sql/resources.hpp"

namespace vesk::plugins::mailstorage::pgsql2 {

namespace trace = common::trace;
using common::timeutil::Time;

namespace {

// How long a domain's parsed IP access map is kept.
constexpr auto kCIDRCacheTTL = std::chrono::seconds(30);

// The value of a lookup that may find nothing; an empty record for none.
template <typename T>
Result<T> orEmpty(Result<std::optional<T>> r) {
  // A failed lookup keeps its error; finding nothing is not a failure here. Callers therefore have
  // two outcomes to check, the error first and then whether the record is blank.
  if (!r) return Fail(r.error());
  // With no row the caller gets a default-built T and a success, so an unknown event comes back
  // with Id 0 and an unknown approval token with an empty Token. T must be default constructible
  // for this to compile.
  return r->value_or(T{});
}

}  // namespace

// --- IP access by group ------------------------------------------------------------------------

Status pgStorage::AddUpdateCIDRAccessPool(const Context& ctx, std::string_view domain,
                                          const types::CIDRAccessPool& pool) {
  // Before Init there is no registry to hand out, and the call ends here with that error instead
  // of reaching the database. The other methods begin with the same check, except
  // GetCIDRAccessAllIPs, which looks in its cache first.
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  // An ID of 0 marks a pool not stored yet and picks the insert; another value picks the update of
  // that pool. With ID 0 the new row's id is not reported back, because the pool is const and
  // Status carries no value.
  auto st = pool.ID == 0 ? sql::AddCIDRAccessPool(ctx, **pools, domain, pool)
                         : sql::UpdateCIDRAccessPool(ctx, **pools, domain, pool);
  if (!st) return Fail(trace::Trace(st.error()));
  // The kept map is dropped after the statement has succeeded. Dropping it earlier would let a
  // read in between load the old addresses again and keep them for 30 seconds. A failed statement
  // returns above and leaves the map in place.
  cidrIpCache_.Delete(domain);
  return {};
}

// Removing a pool changes the addresses of the groups bound to it, so this clears the domain's map
// just as adding or updating a pool does.
Status pgStorage::DeleteCIDRAccessPool(const Context& ctx, std::string_view domain, int64_t poolId) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  if (auto st = sql::DeleteCIDRAccessPool(ctx, **pools, domain, poolId); !st) return Fail(trace::Trace(st.error()));
  // Without this, GetCIDRAccessAllIPs could go on answering with the deleted pool's prefixes until
  // the entry ran out.
  cidrIpCache_.Delete(domain);
  return {};
}

// Binds a group to pools that are already stored. The pool ids are enough: the tests pass pools
// with an empty name and no IPs, and the group still gets the stored addresses.
Status pgStorage::AddCIDRAccessPolicy(const Context& ctx, std::string_view domain,
                                      const types::CIDRAccessPolicy& policy) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  if (auto st = sql::AddCIDRAccessPolicy(ctx, **pools, domain, policy); !st) return Fail(trace::Trace(st.error()));
  // A new binding gives the group addresses that the kept map does not hold, so the next read has
  // to build the map again.
  cidrIpCache_.Delete(domain);
  return {};
}

// A group without a policy is no error: the tests delete the policy of an unknown group, get
// success, and rely on the kept map being dropped all the same.
Status pgStorage::DeleteCIDRAccessPolicy(const Context& ctx, std::string_view domain, std::string_view group) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  if (auto st = sql::DeleteCIDRAccessPolicy(ctx, **pools, domain, group); !st) return Fail(trace::Trace(st.error()));
  cidrIpCache_.Delete(domain);
  return {};
}

// Reads the database on each call and does not use the kept map, so the list shows pool changes
// made by other writers at once, while GetCIDRAccessAllIPs may lag behind by up to 30 seconds.
Result<Page<types::CIDRAccessPool>> pgStorage::GetCIDRAccessPoolsList(const Context& ctx, std::string_view domain,
                                                                      const types::Pagination& page) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  return sql::GetCIDRAccessPools(ctx, **pools, domain, page);
}

// Like the pool list, this bypasses the cache. The page is passed on unchanged, so its limits and
// defaults are settled in the statement.
Result<Page<types::CIDRAccessPolicy>> pgStorage::GetCIDRAccessPolicyList(const Context& ctx, std::string_view domain,
                                                                         const types::Pagination& page) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  return sql::GetCIDRAccessPolicyList(ctx, **pools, domain, page);
}

// Group names come straight from the statement and are not derived from the keys of the cached
// map, so the two answers can differ while an entry is still kept.
Result<std::vector<std::string>> pgStorage::GetCIDRUsedGroups(const Context& ctx, std::string_view domain) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  return sql::GetCIDRUsedGroups(ctx, **pools, domain);
}

// Answers from the domain's kept map if there is one, otherwise loads the texts, turns each into a
// prefix and keeps the result. It is all or nothing: a failure at any step returns an error and
// stores no partial map.
Result<std::map<std::string, std::vector<std::string>>> pgStorage::GetCIDRAccessAllIPs(const Context& ctx,
                                                                                       std::string_view domain) {
  // The shared map is copied into the result, so a caller may change its answer without touching
  // the cache. A hit does not lengthen the entry's life: in the tests a read at 29 seconds still
  // gets the old map and one at 31 seconds loads anew.
  if (auto kept = cidrIpCache_.Get(domain)) return *kept->Value();
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  // The data layer has already dropped repeated texts, keeping each first place.
  auto texts = sql::GetCIDRAccessAllIPs(ctx, **pools, domain);
  if (!texts) return Fail(trace::Trace(texts.error()));
  // Built locally and put in the cache after the last text has parsed, so other callers cannot see
  // a half-filled map.
  groupPrefixes parsed;
  for (const auto& [group, list] : *texts) {
    // Indexing creates the entry before any text is read, so a group with an empty list still
    // appears as a key with no prefixes.
    auto& prefixes = parsed[group];
    prefixes.reserve(list.size());
    for (const auto& text : list) {
      auto prefix = common::util::GetCIDRPrefix(text);
      if (!prefix) return Fail(trace::Trace(prefix.error()));
      // Each text yields one prefix in the same position, so a group's answer has the length and
      // order of its list.
      prefixes.push_back(prefix->String());
    }
  }
  // The map is copied here because the original is returned below. The cached one is const, since
  // later hits share it. A domain without groups is kept too, as an empty map, which spares the
  // query for the next 30 seconds.
  cidrIpCache_.Set(domain, std::make_shared<const groupPrefixes>(parsed), kCIDRCacheTTL);
  return parsed;
}

// --- Meeting events and external approval ------------------------------------------------------

Status pgStorage::CreateEvent(const Context& ctx, std::string_view domain, const types::Event& event) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  // The statement gets a record of its own to work on, so the caller's event stays as it was. The
  // id of the new row does not reach the caller through it: Id is still 0 after a successful call.
  types::Event copy = event;
  return sql::CreateEvent(ctx, **pools, domain, copy);
}

Result<types::Event> pgStorage::GetEvent(const Context& ctx, std::string_view domain, int64_t eventId) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  // An unknown id is a success with an empty event. Callers must test Id against 0 before using
  // the record.
  return orEmpty(sql::GetEvent(ctx, **pools, domain, eventId));
}

Result<Page<types::Event>> pgStorage::GetEvents(const Context& ctx, std::string_view domain, std::string_view creator,
                                                const std::optional<Time>& from, const std::optional<Time>& to,
                                                const types::Pagination& page) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  // Both time bounds are optional and handed on unset; with neither given, the tests get the
  // creator's event back. The rows are the page's first member and the count its second.
  return sql::GetEvents(ctx, **pools, domain, creator, from, to, page);
}

Status pgStorage::UpdateEvent(const Context& ctx, std::string_view domain, const types::Event& event) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  // Unlike CreateEvent, this passes the caller's record directly without a copy.
  return sql::UpdateEvent(ctx, **pools, domain, event);
}

Status pgStorage::DeleteEvent(const Context& ctx, std::string_view domain, int64_t eventId) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  return sql::DeleteEvent(ctx, **pools, domain, eventId);
}

Status pgStorage::AddEventsResourcesCalsObjectsId(const Context& ctx, std::string_view domain, int64_t eventId,
                                                  int64_t resourceId, int64_t calendarObjectId, int64_t calendarId) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  // Four ids of the same type follow one another, so the compiler will not notice a swap. The
  // order is event, resource, calendar object, calendar.
  return sql::AddEventsResourcesCalsObjectsId(ctx, **pools, domain, eventId, resourceId, calendarObjectId,
                                              calendarId);
}

Result<EventCalsObjectsIds> pgStorage::GetEventsResourcesCalsObjectsIds(const Context& ctx, std::string_view domain,
                                                                        int64_t eventId) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  auto ids = sql::GetEventResourcesCalsObjectsIds(ctx, **pools, domain, eventId);
  // The statement answers with a pair, not with the declared result type, so the error has to be
  // carried over by hand before the lists are repacked.
  if (!ids) return Fail(ids.error());
  // The pair's first half holds the object ids and the second the calendar ids; both are moved,
  // not copied. An event with nothing booked gives an empty record and no error.
  return EventCalsObjectsIds{.ObjectIds = std::move(ids->first), .CalendarIds = std::move(ids->second)};
}

Status pgStorage::CreateEventsExternalApprovalData(const Context& ctx, std::string_view domain,
                                                   const types::EventExternalApprovalData& data) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  // The token comes from the caller inside data; nothing here creates one.
  return sql::CreateEventsExternalApprovalData(ctx, **pools, domain, data);
}

Status pgStorage::UpdateEventsExternalApproval(const Context& ctx, std::string_view domain,
                                               const types::EventExternalApprovalData& data) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  // The token picks the row. In the tests an update with EventId 0 and an empty Email changes the
  // time zone, and the row can still be found under its old event and address.
  return sql::UpdateEventsExternalApprovalData(ctx, **pools, domain, data);
}

Status pgStorage::DeleteAllEventsExternalApprovalData(const Context& ctx, std::string_view domain, int64_t eventId) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  // Removes the approval rows of the event but leaves the event itself, which DeleteEvent removes.
  return sql::DeleteAllEventsExternalApprovalData(ctx, **pools, domain, eventId);
}

Result<std::vector<types::EventExternalApprovalData>> pgStorage::GetEventsExternalApprovalDataByEventId(
    const Context& ctx, std::string_view domain, int64_t eventId) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  return sql::GetEventsExternalApprovalDataByEventId(ctx, **pools, domain, eventId);
}

Result<types::EventExternalApprovalData> pgStorage::GetEventsExternalApprovalDataByToken(const Context& ctx,
                                                                                         std::string_view domain,
                                                                                         std::string_view token) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  // The same statement serves both lookups, and the last argument says how to read the text: false
  // makes it a token, which needs no event id. An unknown token gives a record with an empty
  // Token.
  return orEmpty(sql::GetEventsExternalApprovalData(ctx, **pools, domain, std::nullopt, token, false));
}

Result<types::EventExternalApprovalData> pgStorage::GetEventsExternalApprovalDataByEmail(const Context& ctx,
                                                                                         std::string_view domain,
                                                                                         int64_t eventId,
                                                                                         std::string_view address) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  // With true the text is an address, and the event id goes along because one address may be
  // invited to several events. Passing false here would look the address up as a token.
  return orEmpty(sql::GetEventsExternalApprovalData(ctx, **pools, domain, eventId, address, true));
}

Result<std::vector<types::EventApprovalSummary>> pgStorage::GetReadyApprovalEvents(const Context& ctx,
                                                                                   std::string_view domain) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  // Which events count as ready is decided in the statement; nothing is filtered or cached here.
  return sql::GetReadyApprovalEvents(ctx, **pools, domain);
}

// --- Bookable resources ------------------------------------------------------------------------

Status pgStorage::CreateResourcesCategory(const Context& ctx, std::string_view domain,
                                          const types::Category& category) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  return sql::CreateResourcesCategory(ctx, **pools, domain, category);
}

Status pgStorage::UpdateResourcesCategory(const Context& ctx, std::string_view domain,
                                          const types::Category& category) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  return sql::UpdateResourcesCategory(ctx, **pools, domain, category);
}

Status pgStorage::DeleteResourcesCategory(const Context& ctx, std::string_view domain, int64_t categoryId) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  // The category's resources go with it: in the tests no resource row is left after its category
  // has been deleted.
  return sql::DeleteResourcesCategory(ctx, **pools, domain, categoryId);
}

Result<Page<types::Category>> pgStorage::GetResourcesCategories(const Context& ctx, std::string_view domain,
                                                                const types::Pagination& page) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  return sql::GetResourcesCategories(ctx, **pools, domain, page);
}

Status pgStorage::CreateResourcesOffice(const Context& ctx, std::string_view domain, const types::Office& office) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  return sql::CreateResourcesOffice(ctx, **pools, domain, office);
}

Status pgStorage::UpdateResourcesOffice(const Context& ctx, std::string_view domain, const types::Office& office) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  return sql::UpdateResourcesOffice(ctx, **pools, domain, office);
}

Status pgStorage::DeleteResourcesOffice(const Context& ctx, std::string_view domain, int64_t officeId) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  return sql::DeleteResourcesOffice(ctx, **pools, domain, officeId);
}

Result<types::Office> pgStorage::GetResourcesOffice(const Context& ctx, std::string_view domain, int64_t officeId) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  // Not wrapped in orEmpty, so an unknown office id is an error, whereas GetEvent answers an
  // unknown id with an empty record.
  return sql::GetResourcesOffice(ctx, **pools, domain, officeId);
}

Result<Page<types::Office>> pgStorage::GetResourcesOffices(const Context& ctx, std::string_view domain,
                                                           const types::Pagination& page) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  return sql::GetResourcesOffices(ctx, **pools, domain, page);
}

Status pgStorage::CreateResourcesResource(const Context& ctx, std::string_view domain,
                                          const types::Resource& resource) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  // As with CreateEvent, the statement works on a copy, and the caller has to list the resources
  // to learn the new id.
  types::Resource copy = resource;
  return sql::CreateResourcesResource(ctx, **pools, domain, copy);
}

Status pgStorage::UpdateResourcesResource(const Context& ctx, std::string_view domain,
                                          const types::Resource& resource) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  return sql::UpdateResourcesResource(ctx, **pools, domain, resource);
}

Status pgStorage::DeleteResourcesResource(const Context& ctx, std::string_view domain, int64_t resourceId) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  return sql::DeleteResourcesResource(ctx, **pools, domain, resourceId);
}

Result<Page<types::Resource>> pgStorage::GetResourcesResources(const Context& ctx, std::string_view domain,
                                                               std::optional<int64_t> categoryId,
                                                               std::optional<int64_t> officeId,
                                                               std::span<const int64_t> resourceIds,
                                                               const types::Pagination& page) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  // An unset category or office does not narrow the list, and an empty span of ids does not mean
  // no resources: the tests pass one and still get the category's resource. The span is a view, so
  // the caller's array must outlive the call.
  return sql::GetResourcesResources(ctx, **pools, domain, categoryId, officeId, resourceIds, page);
}

// --- Free-time sharing -------------------------------------------------------------------------

Result<types::ShareFreeTimeData> pgStorage::GetShareFreeTimeData(const Context& ctx, std::string_view domain,
                                                                 std::string_view address) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  // The statement takes an address or a token, and the other key is left unset. An address that
  // has stored nothing gives an empty record.
  return orEmpty(sql::GetShareFreeTimeData(ctx, **pools, domain, address, std::nullopt));
}

Result<types::ShareFreeTimeData> pgStorage::GetShareFreeTimeDataByToken(const Context& ctx, std::string_view domain,
                                                                        std::string_view token) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  // The address is unset this time and the token fills the last place. Both keys are text, so
  // swapping them would compile and search the wrong column.
  return orEmpty(sql::GetShareFreeTimeData(ctx, **pools, domain, std::nullopt, token));
}

Status pgStorage::UpdateShareFreeTimeData(const Context& ctx, std::string_view domain,
                                          const types::ShareFreeTimeData& data) {
  auto pools = registry(pools_);
  if (!pools) return Fail(pools.error());
  // No earlier record is needed: in the tests the first update for an address stores it, and both
  // lookups then return it.
  return sql::UpdateShareFreeTimeData(ctx, **pools, domain, data);
}

}  // namespace vesk::plugins::mailstorage::pgsql2
