drop index if exists "{{.prefix}}_mh_tsvector";
drop index if exists "{{.prefix}}_mpt_tsvector";
