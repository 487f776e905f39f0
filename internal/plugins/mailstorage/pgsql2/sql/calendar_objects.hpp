// Objects of the calendars in a domain's main storage database: an object with its data, the
// participation states of its uid's attendees, the objects within a calendar's week window and
// the objects that make a person busy.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/pgdb/tx.hpp"
#include "internal/common/timeutil/timeutil.hpp"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.hpp"
#include "internal/types/groupware.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

// Stores the object, its data and (CalsUpdateAttendees) its uid's attendees as written by `user`
// in one transaction; sets object.Id once they are stored. The object's attendee states may be
// changed as the reconciliation keeps them.
Status CalsAddCalendarObjectData(const Context& ctx, pool::Pool& pools, std::string_view user,
                                 std::string_view domain, types::CalendarObjectWithData& object);
// Rewrites the object's data, times, flags and organizer (not its uid or calendar) and reconciles
// its uid's attendees as written by `user`, in one transaction.
Status CalsUpdateCalendarObjectData(const Context& ctx, pool::Pool& pools, std::string_view user,
                                    std::string_view domain, types::CalendarObjectWithData& object);
// The objects of calendar cal.Id that start within its week window around `now` (ShowFromNWeeks
// back, ShowToNWeeks ahead, 7 local calendar days a week, 0 for no bound), narrowed by `start`
// and `end` (the later lower and the earlier upper bound win), scheduled objects whatever their
// start; only those of `uid` when it is not empty. Ordered by id.
Result<std::vector<types::CalendarObject>> CalsGetCalendarObjects(
    const Context& ctx, pool::Pool& pools, std::string_view domain, const types::Calendar& cal, std::string_view uid,
    const std::optional<common::timeutil::Time>& start, const std::optional<common::timeutil::Time>& end,
    const common::timeutil::Time& now);
// The object of `uid` in the calendar with its data and its uid's attendees (read afterwards in a
// read-committed transaction of their own); none when there is no such object with data.
Result<std::optional<types::CalendarObjectWithData>> CalsGetCalendarObjectData(const Context& ctx, pool::Pool& pools,
                                                                              std::string_view domain, int64_t calId,
                                                                              std::string_view uid);
// The attendees of `uid` in the database's order, read in `tx`.
Result<std::vector<types::CalendarAttendee>> CalsGetAttendees(const Context& ctx, common::pgdb::Tx& tx,
                                                              std::string_view uid);
// Deletes the object with its data and resource bookings. The attendee rows of its uid go with
// it only when no other object of the uid remains: the uid's objects are locked first, so that
// of two deletions of its last two copies at once, the later sees the earlier's result.
Status CalsDeleteCalendarObject(const Context& ctx, pool::Pool& pools, std::string_view domain, int64_t objectId);
// The objects that make `attendee` busy between `start` and `end`: in the free/busy calendars
// that the attendee or one of `groups` holds a grant of, starting in the range, not transparent,
// organized by the attendee or accepted ("ACCEPTED") by it; each once, by id, Organizer empty.
Result<std::vector<types::CalendarObject>> CalsGetBusyObjects(const Context& ctx, pool::Pool& pools,
                                                              std::string_view domain, std::string_view attendee,
                                                              std::span<const std::string> groups,
                                                              const common::timeutil::Time& start,
                                                              const common::timeutil::Time& end);
// Reconciles the attendee rows of object.Uid in `tx` with the object that `user` is writing.
// The organizer (user equal to object.Organizer, byte for byte) sets the list: stored attendees
// missing from it are removed, the others keep their stored states (copied into `object`), and
// every listed attendee is written. Any other user is a participant: only its own state is
// stored, and every object of the uid takes object.UpdatedAt.
Status CalsUpdateAttendees(const Context& ctx, common::pgdb::Tx& tx, std::string_view user,
                           types::CalendarObjectWithData& object);
// Stores one attendee's state and gives every object of the uid the change time `now`, together.
Status CalsUpdateAttendee(const Context& ctx, pool::Pool& pools, std::string_view uid, std::string_view domain,
                          const types::CalendarAttendee& attendee, const common::timeutil::Time& now);
// The ids of the objects that carry `uid`, one per calendar.
Result<std::vector<int64_t>> CalsGetObjectsIds(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                               std::string_view uid);

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
