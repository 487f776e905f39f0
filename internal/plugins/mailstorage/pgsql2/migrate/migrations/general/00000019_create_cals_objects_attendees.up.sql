create table if not exists cals_objects_attendees (
  object_id bigint not null,
  attendee text not null,
  unique (object_id, attendee)
);
