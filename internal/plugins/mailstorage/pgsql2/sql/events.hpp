// Meeting events of a mail domain, the calendar objects booked for their resources and the
// approval records of their external participants, on the domain's main storage database. Every
// statement by id or token keeps to the domain: another domain's id acts as unknown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/timeutil/timeutil.hpp"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.hpp"
#include "internal/types/groupware.hpp"
#include "internal/types/tasks.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

// The domain's event of that id; none without error when it has no such event.
Result<std::optional<types::Event>> GetEvent(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                             int64_t eventId);
// One page of the creator's events, those without a start first, then by start and newest id;
// searched by subject; `from` and `to` bound the start (whole seconds; `to` takes in the whole day
// after it, so a midnight `to` keeps that day). The number of all matches.
Result<std::pair<std::vector<types::Event>, int64_t>> GetEvents(const Context& ctx, pool::Pool& pools,
                                                                std::string_view domain, std::string_view creator,
                                                                const std::optional<common::timeutil::Time>& from,
                                                                const std::optional<common::timeutil::Time>& to,
                                                                const types::Pagination& page);
// Gives the event a new random CalObjectUid and inserts it on the main database of its Domain;
// fills Id. `domain` is not used.
Status CreateEvent(const Context& ctx, pool::Pool& pools, std::string_view domain, types::Event& event);
// Everything but the domain, creator and calendar object uid of the domain's event `event.Id`.
Status UpdateEvent(const Context& ctx, pool::Pool& pools, std::string_view domain, const types::Event& event);
// The event with its booking rows and approval records.
Status DeleteEvent(const Context& ctx, pool::Pool& pools, std::string_view domain, int64_t eventId);
// The calendar objects booked for the domain's event and their calendars, pairwise.
Result<std::pair<std::vector<int64_t>, std::vector<int64_t>>> GetEventResourcesCalsObjectsIds(
    const Context& ctx, pool::Pool& pools, std::string_view domain, int64_t eventId);
// Records a booking of the domain's event; an event the domain does not have is an error.
Status AddEventsResourcesCalsObjectsId(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                       int64_t eventId, int64_t resourceId, int64_t calObjId, int64_t calId);
// A new approval record (Token, Domain, EventId, Email); a token in use is the database's key error.
Status CreateEventsExternalApprovalData(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                        const types::EventExternalApprovalData& data);
// The answer (Timezone, FtData, Decline) of the domain's record of `data.Token`.
Status UpdateEventsExternalApprovalData(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                        const types::EventExternalApprovalData& data);
Status DeleteAllEventsExternalApprovalData(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                           int64_t eventId);
// The domain's record whose email (`byEmail`) or token is `findByVal`, of `eventId` when given;
// none without error.
Result<std::optional<types::EventExternalApprovalData>> GetEventsExternalApprovalData(
    const Context& ctx, pool::Pool& pools, std::string_view domain, std::optional<int64_t> eventId,
    std::string_view findByVal, bool byEmail);
Result<std::vector<types::EventExternalApprovalData>> GetEventsExternalApprovalDataByEventId(
    const Context& ctx, pool::Pool& pools, std::string_view domain, int64_t eventId);
// Hands out, once, the domain's events whose approval time is over or whose external
// participants have all answered, clearing their mark. Read in one transaction: when a row cannot
// be read nothing is cleared.
Result<std::vector<types::EventApprovalSummary>> GetReadyApprovalEvents(const Context& ctx, pool::Pool& pools,
                                                                        std::string_view domain);

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
