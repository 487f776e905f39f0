begin;

alter table "{{.prefix}}_folder" drop column if exists msg_count;
alter table "{{.prefix}}_folder" drop column if exists uid_next;
drop index if exists "{{.prefix}}_msg_fid_num_idx";
drop index if exists "{{.prefix}}_msg_fid_uid_uidx";
alter table "{{.prefix}}_message" drop column if exists num;
alter table "{{.prefix}}_message" drop column if exists uid;

commit;
