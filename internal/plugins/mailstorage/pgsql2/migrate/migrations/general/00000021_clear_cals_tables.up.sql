begin;

delete from cals_objects;
delete from cals_objects_attendees;
delete from cals_objects_data;
drop table if exists cals_calendars_objects;

commit;
