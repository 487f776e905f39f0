begin;

alter table "{{.prefix}}_message" add column if not exists uid bigint;
alter table "{{.prefix}}_message" add column if not exists num bigint;
update "{{.prefix}}_message" m
  set uid = m.id, num = s.pos
  from (select id, row_number() over (partition by folder_id order by id) as pos
          from "{{.prefix}}_message") s
  where s.id = m.id;
alter table "{{.prefix}}_message" alter column uid set not null;
alter table "{{.prefix}}_message" alter column num set not null;
create unique index if not exists "{{.prefix}}_msg_fid_uid_uidx" on "{{.prefix}}_message" (folder_id, uid);
create index if not exists "{{.prefix}}_msg_fid_num_idx" on "{{.prefix}}_message" (folder_id, num);

alter table "{{.prefix}}_folder" add column if not exists uid_next bigint not null default 1;
alter table "{{.prefix}}_folder" add column if not exists msg_count bigint not null default 0;
update "{{.prefix}}_folder" f
  set uid_next = s.max_uid + 1, msg_count = s.n
  from (select folder_id, max(uid) as max_uid, count(*) as n
          from "{{.prefix}}_message" group by folder_id) s
  where s.folder_id = f.id;

commit;
