alter table events_events add column if not exists resources_scripts_contexts jsonb not null default '{}';
