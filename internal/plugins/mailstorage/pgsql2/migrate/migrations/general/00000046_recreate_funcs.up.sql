begin;

create or replace function vesk_sort_asc(arr integer[]) returns integer[] as $$
begin
  return array(select distinct x from unnest(arr) as u(x) order by x);
end;
$$ language plpgsql;

create or replace function vesk_union_array(arr1 integer[], arr2 integer[]) returns integer[] as $$
begin
  return array(select unnest(arr1) union select unnest(arr2));
end;
$$ language plpgsql;

create or replace function vesk_exclude_from_array(arr integer[], exclude integer[]) returns integer[] as $$
begin
  return array(select x from unnest(arr) with ordinality as u(x, pos)
               where not coalesce(x = any(exclude), false) order by pos);
end;
$$ language plpgsql;

create or replace function "sh_fol_imap_fetch_flags"(m_id bigint, set_seen boolean, flags_requested boolean, seen_flag text) returns text[] as $$
declare
  seen_id integer;
  cur integer[];
  res text[];
begin
  select id into seen_id from "sh_fol_flag" where lower(name) = lower(seen_flag);
  select flags into cur from "sh_fol_message_flag" where message_id = m_id;
  cur := coalesce(cur, '{}');
  if flags_requested or (set_seen and seen_id is not null and not (cur @> array[seen_id])) then
    if set_seen and seen_id is not null then
      cur := vesk_sort_asc(cur || seen_id);
      insert into "sh_fol_message_flag" (message_id, flags) values (m_id, cur)
        on conflict (message_id) do update set flags = excluded.flags;
    end if;
    select coalesce(array_agg(f.name order by u.ord), '{}') into res
      from unnest(cur) with ordinality as u(fid, ord)
      join "sh_fol_flag" f on f.id = u.fid;
    return res;
  end if;
  return null;
end;
$$ language plpgsql;

create or replace function "sh_fol_imap_change_flags"(m_id bigint, op text, flag_ids integer[]) returns text[][] as $$
declare
  old_flags integer[];
  new_flags integer[];
  res text[];
begin
  select flags into old_flags from "sh_fol_message_flag" where message_id = m_id;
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
  insert into "sh_fol_message_flag" (message_id, flags) values (m_id, new_flags)
    on conflict (message_id) do update set flags = excluded.flags;
  select array['*'] || coalesce(array_agg(name order by name), '{}') into res
    from "sh_fol_flag" where id = any(new_flags);
  return res;
end;
$$ language plpgsql;

commit;
