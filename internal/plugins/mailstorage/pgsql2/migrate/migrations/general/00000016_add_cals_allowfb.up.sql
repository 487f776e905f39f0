alter table cals_calendars add column if not exists allow_freebusy boolean not null default false;
