create index if not exists "{{.prefix}}_mpt_tsvector" on "{{.prefix}}_message_part_tsvector" using gin (ts_field);
create index if not exists "{{.prefix}}_mh_tsvector" on "{{.prefix}}_message_header" using gin (ts_field);
