begin;

delete from events_events;
alter table events_events rename column resources_ids to resources;

commit;
