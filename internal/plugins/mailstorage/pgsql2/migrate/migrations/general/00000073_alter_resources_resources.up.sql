alter table resources_resources add column if not exists script text;
