begin;

create table if not exists events_events (
  id bigserial not null primary key,
  domain text not null,
  creator text not null,
  subject text not null default '',
  message text not null default '',
  mandatory_participants jsonb not null default '[]',
  optional_participants jsonb not null default '[]',
  duration_mins bigint not null default 60,
  start timestamp with time zone default now(),
  status smallint not null default 0
);
create index if not exists events_events_domain_creator_start_idx on events_events (domain, creator, start);

commit;
