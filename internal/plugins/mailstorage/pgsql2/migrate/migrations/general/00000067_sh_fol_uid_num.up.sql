begin;

alter table "sh_fol_message" add column if not exists uid bigint;
alter table "sh_fol_message" add column if not exists num bigint;
update "sh_fol_message" m
  set uid = m.id, num = s.pos
  from (select id, row_number() over (partition by folder_id order by id) as pos
          from "sh_fol_message") s
  where s.id = m.id;
alter table "sh_fol_message" alter column uid set not null;
alter table "sh_fol_message" alter column num set not null;
create unique index if not exists "sh_fol_message_fid_uid_uidx" on "sh_fol_message" (folder_id, uid);
create index if not exists "sh_fol_message_fid_num_idx" on "sh_fol_message" (folder_id, num);

alter table "sh_fol_folder" add column if not exists uid_next bigint not null default 1;
alter table "sh_fol_folder" add column if not exists msg_count bigint not null default 0;
update "sh_fol_folder" f
  set uid_next = s.max_uid + 1, msg_count = s.n
  from (select folder_id, max(uid) as max_uid, count(*) as n
          from "sh_fol_message" group by folder_id) s
  where s.folder_id = f.id;

commit;
