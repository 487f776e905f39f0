alter table "{{.prefix}}_message" drop column if exists deleted;
