begin;

drop index if exists cals_objects_start_uuid_idx;
create index if not exists cals_objects_uuid_idx on cals_objects (uuid);

commit;
