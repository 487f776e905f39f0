begin;

delete from cals_calendars_objects;
delete from cals_objects;
delete from cals_raw_objects;
alter table cals_objects drop column raw_object_id;
alter table cals_raw_objects rename column id to object_id;
alter table cals_raw_objects rename to cals_objects_data;

commit;
