alter table cals_objects add column if not exists scheduled boolean not null default false;
