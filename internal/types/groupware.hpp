// Groupware records of the PostgreSQL mail storage: address books, calendars and their objects,
// meeting events with resources and external approval, resource categories, offices, resources
// and free-time sharing. Each comment names the table that holds the record.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/common/timeutil/timeutil.hpp"
#include "internal/types/json.hpp"

namespace vesk::types {

// An address book ("books_books").
struct Book {
  int64_t Id = 0;
  std::string Name;
  common::timeutil::Time UpdatedAt;

  friend bool operator==(const Book&, const Book&) = default;
};

// A book seen by a user it is shared with.
struct SharedBook : Book {
  std::string Owner;
  std::string Permissions;
  std::string OwnerStatus;

  friend bool operator==(const SharedBook&, const SharedBook&) = default;
};

// An entry of a book ("books_objects").
struct BookObject {
  int64_t Id = 0;
  std::string Uid;
  common::timeutil::Time UpdatedAt;
  int64_t BookId = 0;

  friend bool operator==(const BookObject&, const BookObject&) = default;
};

struct BookObjectWithData : BookObject {
  std::string Data;  // the entry's content (bytes)

  friend bool operator==(const BookObjectWithData&, const BookObjectWithData&) = default;
};

// A share of a book ("books_books_access").
struct BookAccess {
  int64_t BookId = 0;
  std::string Domain;
  std::string AccessTo;
  bool IsOwner = false;
  std::string Permissions;
  bool IsGroup = false;

  friend bool operator==(const BookAccess&, const BookAccess&) = default;
};

// A calendar ("cals_calendars").
struct Calendar {
  int64_t Id = 0;
  std::string Name;
  int64_t ShowFromNWeeks = 0;
  int64_t ShowToNWeeks = 0;
  bool AllowFreebusy = false;
  common::timeutil::Time UpdatedAt;
  std::string Color;
  bool NotifyAllWithAccess = false;

  friend bool operator==(const Calendar&, const Calendar&) = default;
};

// A calendar seen by a user it is shared with.
struct SharedCalendar : Calendar {
  std::string Owner;
  std::string Permissions;
  std::string OwnerStatus;

  friend bool operator==(const SharedCalendar&, const SharedCalendar&) = default;
};

// A share of a calendar ("cals_calendars_access").
struct CalendarAccess {
  int64_t CalId = 0;
  std::string Domain;
  std::string AccessTo;
  bool IsOwner = false;
  std::string Permissions;
  bool IsGroup = false;

  friend bool operator==(const CalendarAccess&, const CalendarAccess&) = default;
};

// A calendar object ("cals_objects").
struct CalendarObject {
  int64_t Id = 0;
  std::string Uid;
  common::timeutil::Time UpdatedAt;
  common::timeutil::Time Start;
  common::timeutil::Time End;
  bool Transparent = false;
  std::string Organizer;
  int64_t CalId = 0;
  bool Scheduled = false;

  friend bool operator==(const CalendarObject&, const CalendarObject&) = default;
};

// An attendee of a calendar object ("cals_objects_attendees").
struct CalendarAttendee {
  std::string Attendee;
  std::string Partstat;  // participation status

  friend bool operator==(const CalendarAttendee&, const CalendarAttendee&) = default;
};

struct CalendarObjectWithData : CalendarObject {
  std::string Data;  // the object's content (bytes)
  std::vector<CalendarAttendee> Attendees;

  friend bool operator==(const CalendarObjectWithData&, const CalendarObjectWithData&) = default;
};

// A resource wanted by an event; kept as JSON in the event's list of resources.
struct EventResourceData {
  int64_t CategoryId = 0;
  std::optional<int64_t> OfficeId;
  std::optional<int64_t> Id;

  friend bool operator==(const EventResourceData&, const EventResourceData&) = default;
};

// A meeting event ("events_events").
struct Event {
  int64_t Id = 0;
  std::string Domain;
  std::string Creator;
  std::string Subject;
  std::string Message;
  std::vector<std::string> MandatoryParticipants;
  std::vector<std::string> OptionalParticipants;
  int64_t DurationMins = 0;
  std::optional<common::timeutil::Time> Start;
  int64_t Status = 0;
  bool IncludeCreator = false;
  std::vector<EventResourceData> Resources;
  std::string CalObjectUid;
  int64_t ApprovalDurationMins = 0;
  std::optional<common::timeutil::Time> ApprovalStartTime;
  std::string ApprovalSearchDepth;
  std::optional<common::timeutil::Time> ApprovalCreatedAt;
  // Script contexts by resource id; JSON object keys are the ids in decimal text.
  std::map<int64_t, std::map<std::string, Json>> ResourcesScriptsContexts;

  friend bool operator==(const Event&, const Event&) = default;
};

struct EventApprovalSummary {
  int64_t EventId = 0;
  bool ByTime = false;
  std::map<std::string, bool> ExternalParticipantsList;

  friend bool operator==(const EventApprovalSummary&, const EventApprovalSummary&) = default;
};

// One external participant's approval token ("events_external_approval_data").
struct EventExternalApprovalData {
  std::string Token;
  std::string Domain;
  int64_t EventId = 0;
  std::string Email;
  std::string Timezone;
  std::vector<std::string> FtData;
  bool Decline = false;

  friend bool operator==(const EventExternalApprovalData&,
                         const EventExternalApprovalData&) = default;
};

// A resource category ("resources_categories").
struct Category {
  int64_t Id = 0;
  std::string Domain;
  std::string Name;
  bool OfficeBind = false;
  bool Script = false;

  friend bool operator==(const Category&, const Category&) = default;
};

// An office ("resources_offices").
struct Office {
  int64_t Id = 0;
  std::string Domain;
  std::string Name;
  std::string Timezone;
  std::vector<std::string> WorkDays;
  std::vector<std::string> WorkTime;

  friend bool operator==(const Office&, const Office&) = default;
};

// A bookable resource ("resources_resources").
struct Resource {
  int64_t Id = 0;
  std::string Domain;
  std::string Name;
  int64_t CategoryId = 0;
  std::optional<int64_t> OfficeId;
  std::optional<std::string> Script;
  bool TransparentCalObjects = false;

  friend bool operator==(const Resource&, const Resource&) = default;
};

// A user's free-time sharing ("share_free_time_data").
struct ShareFreeTimeData {
  std::string Domain;
  std::string Email;
  std::string Token;
  std::string Timezone;
  std::vector<std::string> WorkDays;
  std::vector<std::string> WorkTime;
  int64_t TimeBetweenEventsMins = 0;
  bool TwoMonthRestriction = false;

  friend bool operator==(const ShareFreeTimeData&, const ShareFreeTimeData&) = default;
};

void to_json(Json& j, const EventResourceData& v);
void from_json(const Json& j, EventResourceData& v);

}  // namespace vesk::types
