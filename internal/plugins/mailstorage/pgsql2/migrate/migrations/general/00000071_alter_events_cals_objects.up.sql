begin;

delete from events_events;
alter table events_resources_cals_objects add column if not exists cal_id bigint not null;
alter table events_resources_cals_objects add constraint fk_events_resources_cals_objects_cal_id foreign key (cal_id) references cals_calendars (id) on delete cascade;

commit;
