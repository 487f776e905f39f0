begin;

create table if not exists events_cals_objects (
  event_id bigint not null,
  participant text not null,
  cal_object_id bigint not null references cals_objects (id) on delete cascade
);
create index if not exists events_cals_objects_event_id_idx on events_cals_objects (event_id);

commit;
