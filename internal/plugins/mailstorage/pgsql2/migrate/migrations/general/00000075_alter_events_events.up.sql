begin;

alter table events_events add column if not exists approval_duration_mins bigint not null default 0;
alter table events_events add column if not exists approval_start_time timestamp with time zone;
alter table events_events add column if not exists approval_search_depth text not null default '';
alter table events_events add column if not exists approval_created_at timestamp with time zone;

commit;
