alter table cals_objects add column if not exists transparent boolean not null default false;
