create table if not exists share_free_time_data (
  domain text not null,
  email text not null,
  token text not null,
  timezone text not null default '+03',
  work_days jsonb not null default '[]',
  work_time jsonb not null default '[]',
  time_between_events_mins smallint not null default 0,
  two_month_restriction boolean not null default false,
  unique (domain, email),
  unique (domain, token)
);
