begin;

drop index if exists cals_objects_start_name_idx;
drop index if exists cals_objects_start_idx;
alter table cals_objects drop constraint if exists cals_objects_unique_idx;
alter table cals_objects add column if not exists organizer text not null default '';
alter table cals_objects rename column name to uuid;
create index if not exists cals_objects_start_uuid_idx on cals_objects using brin (start, uuid);
create index if not exists cals_objects_start_idx on cals_objects using brin (start);
create index if not exists cals_objects_organizer_idx on cals_objects (organizer);
alter table cals_objects add column if not exists cal_id bigint not null;
alter table cals_objects add constraint cals_objects_unique_idx unique (cal_id, uuid);

commit;
