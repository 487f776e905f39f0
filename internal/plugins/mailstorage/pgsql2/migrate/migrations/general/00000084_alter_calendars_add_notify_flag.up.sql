alter table cals_calendars add column if not exists notify_all_with_access boolean not null default false;
