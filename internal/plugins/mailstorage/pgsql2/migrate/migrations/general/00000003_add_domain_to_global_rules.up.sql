alter table global_rules add column if not exists domain text not null;
