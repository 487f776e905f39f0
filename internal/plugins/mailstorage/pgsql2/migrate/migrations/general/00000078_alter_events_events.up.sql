create index if not exists events_events_approval_created_at_idx on events_events (approval_created_at);
