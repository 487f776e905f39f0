alter table sh_fol_folder add column if not exists hide boolean not null default false;
