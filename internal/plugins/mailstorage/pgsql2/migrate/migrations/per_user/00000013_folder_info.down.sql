begin;

alter table "{{.prefix}}_folder" drop column if exists deleted_count;
alter table "{{.prefix}}_folder" drop column if exists unseen_count;
alter table "{{.prefix}}_folder" drop column if exists first_unseen_num;

commit;
