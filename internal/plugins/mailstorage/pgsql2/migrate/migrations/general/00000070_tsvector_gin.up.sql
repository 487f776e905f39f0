create index if not exists "sh_fol_mpt_tsvector" on "sh_fol_message_part_tsvector" using gin (ts_field);
create index if not exists "sh_fol_mh_tsvector" on "sh_fol_message_header" using gin (ts_field);
