alter table resources_resources add column if not exists transparent_cal_objects boolean not null default false;
