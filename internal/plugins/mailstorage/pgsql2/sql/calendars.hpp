// Calendars of a domain's users in its main storage database: the calendars with their owner and
// the grants of other users and groups, and the calendars a user may see through them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/pgdb/tx.hpp"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.hpp"
#include "internal/types/groupware.hpp"
#include "internal/types/tasks.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

// Stores the calendar and its owner grant together (on the grant's domain); sets cal.Id and
// access.CalId to the new id once both are stored.
Status CalsAddCalendar(const Context& ctx, pool::Pool& pools, types::Calendar& cal, types::CalendarAccess& access);
// Whether `user` holds an owner grant, on any domain, of a calendar named exactly `name`.
Result<bool> CalsUserCalendarExist(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                   std::string_view user, std::string_view name);
// CalsAddCalendar and CalsUserCalendarExist inside a caller's transaction on the main database.
Status CalsAddCalendarTx(const Context& ctx, common::pgdb::Tx& tx, types::Calendar& cal,
                         types::CalendarAccess& access);
Result<bool> CalsUserCalendarExistTx(const Context& ctx, common::pgdb::Tx& tx, std::string_view user,
                                     std::string_view name);
// The calendars `user` (as given) owns on `domain`, by id (only calendar `calId` when it is not
// 0; UpdatedAt is not read), one page, and the number of all.
Result<std::pair<std::vector<types::Calendar>, int64_t>> CalsGetUserCalendars(
    const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view user, int64_t calId,
    const types::Pagination& page);
// The calendar `id` (UpdatedAt is not read); the client's no-rows error when there is none.
Result<types::Calendar> CalsGetCalendar(const Context& ctx, pool::Pool& pools, std::string_view domain, int64_t id);
// Replaces the calendar's settings (all but its change time) with those of `cal`.
Status CalsUpdateCalendar(const Context& ctx, pool::Pool& pools, std::string_view domain,
                          const types::Calendar& cal);
// Stores cal.UpdatedAt as the calendar's change time.
Status CalsUpdateCalendarUpdatedAt(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                   const types::Calendar& cal);
// Deletes the calendar with its grants and objects; the attendee rows of their uids stay.
Status CalsDeleteCalendar(const Context& ctx, pool::Pool& pools, std::string_view domain, int64_t calId);
// Grants access (on the grant's domain). A grant of the calendar to the same name on that domain,
// of any kind, is left as it is and the call succeeds, also when one is written at the same time.
Status CalsAddCalendarAccess(const Context& ctx, pool::Pool& pools, const types::CalendarAccess& access);
// The calendar's grants of one kind (isGroup), without the owner's unless withOwner, ordered by
// domain and grantee; one page, and the number of all.
Result<std::pair<std::vector<types::CalendarAccess>, int64_t>> CalsGetCalendarAccess(
    const Context& ctx, pool::Pool& pools, std::string_view domain, int64_t calId, bool isGroup, bool withOwner,
    const types::Pagination& page);
// Sets the permissions of the grant named by its calendar, grantee and kind (any domain).
Status CalsUpdateCalendarAccess(const Context& ctx, pool::Pool& pools, const types::CalendarAccess& access);
// Revokes the grant named by its calendar, grantee and kind (any domain).
Status CalsDeleteCalendarAccess(const Context& ctx, pool::Pool& pools, const types::CalendarAccess& access);
// The calendars that `user` (lower-cased and trimmed) or one of `groups` holds a grant of on
// `domain`, the user's own calendars included, once each with the permission text that sorts
// first, its owner and the owner's status ("deleted", "archived" or ""); only calendar `calId`
// when it is not 0. Ordered by id; one page, and the number of all.
Result<std::pair<std::vector<types::SharedCalendar>, int64_t>> CalsGetSharedCalendars(
    const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view user,
    std::span<const std::string> groups, int64_t calId, const types::Pagination& page);
// Revokes every grant other than the owner's on the calendars `user` owns on any domain.
Status DeleteAllSharedAccessForUserCalendars(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                             std::string_view user);

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
