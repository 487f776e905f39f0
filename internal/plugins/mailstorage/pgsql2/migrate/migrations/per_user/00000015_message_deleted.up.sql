alter table "{{.prefix}}_message" add column if not exists deleted boolean not null default false;
