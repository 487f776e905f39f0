alter table events_events add column if not exists resources_ids jsonb not null default '[]';
