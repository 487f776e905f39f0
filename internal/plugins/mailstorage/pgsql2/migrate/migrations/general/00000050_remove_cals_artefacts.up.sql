begin;

delete from cals_calendars where id not in (select cal_id from cals_calendars_access where is_owner);
delete from cals_calendars_access where cal_id not in (select id from cals_calendars);
delete from cals_objects where cal_id not in (select id from cals_calendars);
delete from cals_objects_data where object_id not in (select id from cals_objects);

commit;
