alter table events_events add column if not exists include_creator boolean not null default false;
