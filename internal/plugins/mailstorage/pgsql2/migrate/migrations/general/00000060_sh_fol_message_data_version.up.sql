alter table "sh_fol_message" add column if not exists data_version bigint not null default 0;
