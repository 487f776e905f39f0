begin;

create table if not exists data_version (
  version bigint not null default 0,
  updated_at timestamptz not null default now()
);
insert into data_version default values;

commit;
