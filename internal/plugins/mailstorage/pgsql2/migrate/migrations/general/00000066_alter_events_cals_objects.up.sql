begin;

delete from events_cals_objects;
alter table events_cals_objects rename to events_resources_cals_objects;
alter table events_resources_cals_objects drop column if exists participant;
alter table events_resources_cals_objects add column if not exists resource_id bigint not null;
alter table events_resources_cals_objects add constraint fk_events_resources_cals_objects_event_id foreign key (event_id) references events_events (id) on delete cascade;

commit;
