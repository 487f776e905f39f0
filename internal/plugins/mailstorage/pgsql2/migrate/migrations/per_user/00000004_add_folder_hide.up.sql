alter table "{{.prefix}}_folder" add column if not exists hide boolean not null default false;
