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
      cur := vesk_sort_asc(cur || seen_id);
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

create or replace function "{{.prefix}}_imap_change_flags"(m_id bigint, op text, flag_ids integer[]) returns text[][] as $$
declare
  old_flags integer[];
  new_flags integer[];
  res text[];
begin
  select flags into old_flags from "{{.prefix}}_message_flag" where message_id = m_id;
  old_flags := coalesce(old_flags, '{}');
  if op = '' then
    new_flags := vesk_sort_asc(coalesce(flag_ids, '{}'));
  elsif op = '+' then
    new_flags := vesk_sort_asc(vesk_union_array(old_flags, coalesce(flag_ids, '{}')));
  elsif op = '-' then
    new_flags := vesk_sort_asc(vesk_exclude_from_array(old_flags, coalesce(flag_ids, '{}')));
  else
    raise exception 'unknown flag operation "%"', op;
  end if;
  if old_flags = new_flags then
    return array[''];
  end if;
  insert into "{{.prefix}}_message_flag" (message_id, flags) values (m_id, new_flags)
    on conflict (message_id) do update set flags = excluded.flags;
  select array['*'] || coalesce(array_agg(name order by name), '{}') into res
    from "{{.prefix}}_flag" where id = any(new_flags);
  return res;
end;
$$ language plpgsql;

commit;
