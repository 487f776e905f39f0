alter table "{{.prefix}}_message" add column if not exists data_version bigint not null default 0;
