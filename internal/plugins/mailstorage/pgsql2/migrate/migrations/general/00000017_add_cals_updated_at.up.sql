alter table cals_calendars add column if not exists updated_at timestamp with time zone not null default now();
