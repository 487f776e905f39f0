begin;

alter table cals_objects_attendees drop constraint if exists cals_objects_attendees_object_id_attendee_key;
alter table cals_objects_attendees drop column if exists object_id;
alter table cals_objects_attendees add column if not exists object_uuid text not null;
alter table cals_objects_attendees add column if not exists partstat text not null;
alter table cals_objects_attendees add constraint cals_objects_attendees_object_uuid_attendee_unique_idx unique (object_uuid, attendee);
create index if not exists cals_objects_attendees_object_uuid_attendee_partstat_idx on cals_objects_attendees (attendee, partstat);

commit;
