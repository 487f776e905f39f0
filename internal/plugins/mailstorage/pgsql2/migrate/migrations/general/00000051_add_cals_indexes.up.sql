begin;

alter table cals_calendars_access add constraint cal_id_fk foreign key (cal_id) references cals_calendars (id) on delete cascade;
alter table cals_objects add constraint cal_id_fk foreign key (cal_id) references cals_calendars (id) on delete cascade;
alter table cals_objects_data add constraint object_id_fk foreign key (object_id) references cals_objects (id) on delete cascade;

commit;
