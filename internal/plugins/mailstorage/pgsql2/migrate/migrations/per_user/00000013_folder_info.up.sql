begin;

alter table "{{.prefix}}_folder" add column if not exists first_unseen_num bigint not null default 0;
alter table "{{.prefix}}_folder" add column if not exists unseen_count bigint not null default 0;
alter table "{{.prefix}}_folder" add column if not exists deleted_count bigint not null default 0;
update "{{.prefix}}_folder" f
  set first_unseen_num = coalesce(s.first_unseen, 0), unseen_count = s.unseen, deleted_count = s.deleted
  from (select m.folder_id,
               min(m.num) filter (where not coalesce(mf.flags && seen.ids, false)) as first_unseen,
               count(*) filter (where not coalesce(mf.flags && seen.ids, false)) as unseen,
               count(*) filter (where coalesce(mf.flags && del.ids, false)) as deleted
          from "{{.prefix}}_message" m
          left join "{{.prefix}}_message_flag" mf on mf.message_id = m.id
          cross join (select array(select id from "{{.prefix}}_flag" where lower(name) = lower('\Seen')) as ids) seen
          cross join (select array(select id from "{{.prefix}}_flag" where lower(name) = lower('\Deleted')) as ids) del
          group by m.folder_id) s
  where s.folder_id = f.id;

commit;
