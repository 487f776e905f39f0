create table if not exists resources_offices (
  id bigserial not null primary key,
  domain text not null,
  name text not null,
  timezone text not null default '+03',
  work_days jsonb not null default '[]',
  work_time jsonb not null default '[]',
  unique (domain, name)
);
