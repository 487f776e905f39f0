begin;

create table if not exists "{{.prefix}}_folder" (
  id bigserial primary key,
  uidvalidity bigint default floor(random() * 4294967296)::bigint,
  name text not null unique
);

create table if not exists "{{.prefix}}_subscription" (
  id bigserial primary key,
  folder_id bigint references "{{.prefix}}_folder" (id) on delete cascade unique
);

create table if not exists "{{.prefix}}_message" (
  id bigserial primary key,
  folder_id bigint references "{{.prefix}}_folder" (id) on delete cascade,
  date integer not null,
  size integer not null
);
create index if not exists "{{.prefix}}_msg_fid_idx" on "{{.prefix}}_message" (folder_id);

create table if not exists "{{.prefix}}_message_payload" (
  message_id bigint references "{{.prefix}}_message" (id) on delete cascade unique,
  data bytea not null
);

create table if not exists "{{.prefix}}_bodysrtucture" (
  id bigserial primary key,
  message_id bigint references "{{.prefix}}_message" (id) on delete cascade unique,
  struct text,
  struct_ext text
);

create table if not exists "{{.prefix}}_envelope" (
  id bigserial primary key,
  message_id bigint references "{{.prefix}}_message" (id) on delete cascade unique,
  data text not null
);

create table if not exists "{{.prefix}}_flag" (
  id serial primary key,
  name text not null
);
create unique index if not exists "{{.prefix}}_flag_lower_name_uniq_idx" on "{{.prefix}}_flag" (lower(name));

create table if not exists "{{.prefix}}_message_flag" (
  id bigserial primary key,
  message_id bigint references "{{.prefix}}_message" (id) on delete cascade unique,
  flags integer[] default '{}'
);

create table if not exists "{{.prefix}}_message_header" (
  id bigserial primary key,
  message_id bigint references "{{.prefix}}_message" (id) on delete cascade,
  section smallint[] default '{}',
  name text not null,
  raw_value text not null,
  ts_field tsvector
);
create index if not exists "{{.prefix}}_msg_hdr_msg_lwr_name_idx" on "{{.prefix}}_message_header" (message_id, lower(name));

create table if not exists "{{.prefix}}_message_part_tsvector" (
  id bigserial primary key,
  message_id bigint references "{{.prefix}}_message" (id) on delete cascade,
  ts_field tsvector
);

create table if not exists "{{.prefix}}_message_rules" (
  id bigserial primary key,
  rule text not null
);

create or replace function "{{.prefix}}_imap_fetch_flags"(m_id bigint, set_seen boolean, flags_requested boolean, seen_flag text) returns text[] as $$
declare
  seen_id integer;
  cur integer[];
  res text[];
begin
  select id into seen_id from "{{.prefix}}_flag" where name = seen_flag;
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

create or replace function "{{.prefix}}_imap_fetch_headers"(m_id bigint, sec smallint[]) returns text[][] as $$
declare
  res text[][];
begin
  select array_agg(array[name, raw_value]) into res
    from "{{.prefix}}_message_header" where message_id = m_id and section = sec;
  return res;
end;
$$ language plpgsql;

create or replace function "{{.prefix}}_imap_fetch_header_fields"(m_id bigint, sec smallint[], h_names text[], inverse_res boolean) returns text[][] as $$
declare
  res text[][];
begin
  select array_agg(array[name, raw_value]) into res
    from "{{.prefix}}_message_header"
    where message_id = m_id and section = sec
      and case when inverse_res then not (lower(name) = any(h_names)) else lower(name) = any(h_names) end;
  return res;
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
    new_flags := sort_asc(coalesce(flag_ids, '{}'));
  elsif op = '+' then
    new_flags := sort_asc(union_array(old_flags, coalesce(flag_ids, '{}')));
  elsif op = '-' then
    new_flags := sort_asc(exclude_from_array(old_flags, coalesce(flag_ids, '{}')));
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

create or replace function "{{.prefix}}_imap_copy_messages"(src_uid bigint, dst_folder text, usage_size integer, quota integer, trash_quota integer, trash_name text) returns integer as $$
declare
  msg_size integer;
  dst_id bigint;
  new_id bigint;
begin
  select size into msg_size from "{{.prefix}}_message" where id = src_uid;
  if dst_folder = trash_name then
    if trash_quota > 0 and usage_size + msg_size > trash_quota then
      return 1;
    end if;
  elsif quota > 0 and usage_size + msg_size > quota then
    return 1;
  end if;
  select id into dst_id from "{{.prefix}}_folder" where name = dst_folder;
  insert into "{{.prefix}}_message" (folder_id, date, size)
    select dst_id, date, size from "{{.prefix}}_message" where id = src_uid
    returning id into new_id;
  insert into "{{.prefix}}_message_payload" (message_id, data)
    select new_id, data from "{{.prefix}}_message_payload" where message_id = src_uid;
  insert into "{{.prefix}}_bodysrtucture" (message_id, struct, struct_ext)
    select new_id, struct, struct_ext from "{{.prefix}}_bodysrtucture" where message_id = src_uid;
  insert into "{{.prefix}}_envelope" (message_id, data)
    select new_id, data from "{{.prefix}}_envelope" where message_id = src_uid;
  insert into "{{.prefix}}_message_flag" (message_id, flags)
    select new_id, flags from "{{.prefix}}_message_flag" where message_id = src_uid;
  insert into "{{.prefix}}_message_header" (message_id, section, name, raw_value, ts_field)
    select new_id, section, name, raw_value, ts_field from "{{.prefix}}_message_header"
    where message_id = src_uid order by id;
  insert into "{{.prefix}}_message_part_tsvector" (message_id, ts_field)
    select new_id, ts_field from "{{.prefix}}_message_part_tsvector" where message_id = src_uid order by id;
  return 0;
end;
$$ language plpgsql;

create or replace procedure "{{.prefix}}_imap_add_headers"(m_id bigint, sec smallint[], h_name text, h_raw text, h_dec_val text) as $$
begin
  begin
    insert into "{{.prefix}}_message_header" (message_id, section, name, raw_value, ts_field)
      values (m_id, sec, h_name, h_raw, to_tsvector('russian', h_dec_val));
  exception when others then
    insert into "{{.prefix}}_message_header" (message_id, section, name, raw_value, ts_field)
      values (m_id, sec, h_name, h_raw, to_tsvector('russian', ' '));
  end;
end;
$$ language plpgsql;

create or replace procedure "{{.prefix}}_imap_add_message_ts_part"(m_id bigint, part_text text) as $$
begin
  insert into "{{.prefix}}_message_part_tsvector" (message_id, ts_field)
    values (m_id, to_tsvector('russian', part_text));
end;
$$ language plpgsql;

commit;
