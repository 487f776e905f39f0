alter table "sh_fol_message" add column if not exists deleted boolean not null default false;
