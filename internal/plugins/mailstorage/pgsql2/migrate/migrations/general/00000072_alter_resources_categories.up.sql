alter table resources_categories add column if not exists script boolean not null default false;
