create table if not exists res_resources (
  id bigserial primary key,
  created_at timestamp with time zone not null default now(),
  updated_at timestamp with time zone not null default now(),
  name text not null,
  description text not null,
  managers_group text not null
);
