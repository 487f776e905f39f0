begin;

create or replace function "{{.prefix}}_imap_fetch_flags"(m_id bigint, set_seen boolean, flags_requested boolean, seen_flag text) returns text[] as $$
declare
  seen_id integer;
  cur integer[];
  res text[];
begin
  select id into seen_id from "{{.prefix}}_flag" where lower(name) = lower(seen_flag);
  select flags into cur from "{{.prefix}}_message_flag" where message_id = m_id;
  cur := coalesce(cur, '{}');
  if flags_requested or (set_seen and seen_id is not null and not (cur @> array[seen_id])) then
    if set_seen and seen_id is not null then
      cur := sort_asc(cur || seen_id);
      insert into "{{.prefix}}_message_flag" (message_id, flags) values (m_id, cur)
        on conflict (message_id) do update set flags = excluded.flags;
    end if;
    select coalesce(array_agg(f.name order by u.ord), '{}') into res
      from unnest(cur) with ordinality as u(fid, ord)
      join "{{.prefix}}_flag" f on f.id = u.fid;
    return res;
  end if;
  return null;
end;
$$ language plpgsql;

commit;
