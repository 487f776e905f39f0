alter table cals_calendars add column if not exists color varchar(7) not null default '#007bff';
