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

create table if not exists "sh_fol_folder" (
  id bigserial primary key,
  uidvalidity bigint default floor(random() * 4294967296)::bigint,
  name text not null unique,
  creator varchar(255) not null
);
create index if not exists sh_fol_folder_creator_id on sh_fol_folder (creator);

create table if not exists "sh_fol_subscription" (
  id bigserial primary key,
  folder_id bigint references "sh_fol_folder" (id) on delete cascade unique
);

create table if not exists "sh_fol_message" (
  id bigserial primary key,
  folder_id bigint references "sh_fol_folder" (id) on delete cascade,
  date integer not null,
  size integer not null
);
create index if not exists "sh_fol_msg_fid_idx" on "sh_fol_message" (folder_id);

create table if not exists "sh_fol_message_payload" (
  message_id bigint references "sh_fol_message" (id) on delete cascade unique,
  data bytea not null
);

create table if not exists "sh_fol_bodysrtucture" (
  id bigserial primary key,
  message_id bigint references "sh_fol_message" (id) on delete cascade unique,
  struct text,
  struct_ext text
);

create table if not exists "sh_fol_envelope" (
  id bigserial primary key,
  message_id bigint references "sh_fol_message" (id) on delete cascade unique,
  data text not null
);

create table if not exists "sh_fol_flag" (
  id serial primary key,
  name text not null
);
create unique index if not exists "sh_fol_flag_lower_name_uniq_idx" on "sh_fol_flag" (lower(name));

create table if not exists "sh_fol_message_flag" (
  id bigserial primary key,
  message_id bigint references "sh_fol_message" (id) on delete cascade unique,
  flags integer[] default '{}'
);

create table if not exists "sh_fol_message_header" (
  id bigserial primary key,
  message_id bigint references "sh_fol_message" (id) on delete cascade,
  section smallint[] default '{}',
  name text not null,
  raw_value text not null,
  ts_field tsvector
);
create index if not exists "sh_fol_msg_hdr_msg_lwr_name_idx" on "sh_fol_message_header" (message_id, lower(name));

create table if not exists "sh_fol_message_part_tsvector" (
  id bigserial primary key,
  message_id bigint references "sh_fol_message" (id) on delete cascade,
  ts_field tsvector
);

create table if not exists "sh_fol_message_rules" (
  id bigserial primary key,
  rule text not null
);

create or replace function "sh_fol_imap_fetch_flags"(m_id bigint, set_seen boolean, flags_requested boolean, seen_flag text) returns text[] as $$
declare
  seen_id integer;
  cur integer[];
  res text[];
begin
  select id into seen_id from "sh_fol_flag" where name = seen_flag;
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

create or replace function "sh_fol_imap_fetch_headers"(m_id bigint, sec smallint[]) returns text[][] as $$
declare
  res text[][];
begin
  select array_agg(array[name, raw_value]) into res
    from "sh_fol_message_header" where message_id = m_id and section = sec;
  return res;
end;
$$ language plpgsql;

create or replace function "sh_fol_imap_fetch_header_fields"(m_id bigint, sec smallint[], h_names text[], inverse_res boolean) returns text[][] as $$
declare
  res text[][];
begin
  select array_agg(array[name, raw_value]) into res
    from "sh_fol_message_header"
    where message_id = m_id and section = sec
      and case when inverse_res then not (lower(name) = any(h_names)) else lower(name) = any(h_names) end;
  return res;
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


create or replace procedure "sh_fol_imap_add_headers"(m_id bigint, sec smallint[], h_name text, h_raw text, h_dec_val text) as $$
begin
  begin
    insert into "sh_fol_message_header" (message_id, section, name, raw_value, ts_field)
      values (m_id, sec, h_name, h_raw, to_tsvector('russian', h_dec_val));
  exception when others then
    insert into "sh_fol_message_header" (message_id, section, name, raw_value, ts_field)
      values (m_id, sec, h_name, h_raw, to_tsvector('russian', ' '));
  end;
end;
$$ language plpgsql;

create or replace procedure "sh_fol_imap_add_message_ts_part"(m_id bigint, part_text text) as $$
begin
  insert into "sh_fol_message_part_tsvector" (message_id, ts_field)
    values (m_id, to_tsvector('russian', part_text));
end;
$$ language plpgsql;

commit;
