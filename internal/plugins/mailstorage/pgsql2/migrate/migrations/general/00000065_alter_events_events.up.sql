begin;

delete from events_events;
alter table events_events add column if not exists cal_object_uid text not null;

commit;
