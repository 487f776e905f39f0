-- A directory written with plain SQL over the migrated schema. Passwords are stored as pgcrypto
-- computes them, so that logins test the plug-in's digest against the server's.
--
-- Groups: top > mid > low (nested three deep), self (contains itself), ga <> gb (a cycle),
-- lonely (no members). Users: ann (top, two alternates), bob (mid), carl (low), dan (self and ga),
-- eve (in no group), fay (gb), nopw (stored with the digest of the empty text).
-- Redirects: fwd (an outside address, a group, a user's alternate, another redirect, a group's
-- alternate), fwd2 (empty destinations).

create function pg_temp.add_user(main text, alternates text[], name text, pw text, quota bigint)
returns void language sql as $$
  with u as (insert into users (password, display_name, quota)
             values (encode(digest(pw, 'sha512'), 'hex'), name, quota) returning id)
  insert into emails (email, main, user_id)
  select main, true, id from u
  union all
  select a, false, id from u, unnest(alternates) a;
$$;

create function pg_temp.add_group(main text, alternates text[], name text)
returns void language sql as $$
  with g as (insert into groups (name) values (name) returning id)
  insert into emails (email, main, group_id)
  select main, true, id from g
  union all
  select a, false, id from g, unnest(alternates) a;
$$;

create function pg_temp.add_redirect(main text, name text, destinations text[])
returns void language sql as $$
  with r as (insert into redirects (name, destinations) values (name, destinations) returning id)
  insert into emails (email, main, redirect_id) select main, true, id from r;
$$;

create function pg_temp.user_in(grp text, member text) returns void language sql as $$
  insert into group_member_users (group_id, member_user_id)
  select g.id, e.user_id from groups g, emails e where g.name = grp and e.email = member and e.main;
$$;

create function pg_temp.group_in(grp text, member text) returns void language sql as $$
  insert into group_member_groups (group_id, member_group_id)
  select g.id, m.id from groups g, groups m where g.name = grp and m.name = member;
$$;

select pg_temp.add_user('ann@example.com', array['ann.a@example.com', 'ann.b@example.com'], 'Ann', 'pässwort', 100);
select pg_temp.add_user('bob@example.com', array['bob.alias@example.com'], 'Bob', 'bob-pw', 0);
select pg_temp.add_user('carl@example.com', array[]::text[], 'Carl', 'carl-pw', 7);
select pg_temp.add_user('dan@example.com', array[]::text[], 'Dan', 'dan-pw', 0);
select pg_temp.add_user('eve@example.com', array[]::text[], 'Eve', 'eve-pw', 0);
select pg_temp.add_user('fay@example.com', array[]::text[], 'Fay', 'fay-pw', 0);
select pg_temp.add_user('nopw@example.com', array[]::text[], 'No Password', '', 0);

select pg_temp.add_group('top@example.com', array['top.alt@example.com'], 'top');
select pg_temp.add_group('mid@example.com', array[]::text[], 'mid');
select pg_temp.add_group('low@example.com', array[]::text[], 'low');
select pg_temp.add_group('self@example.com', array[]::text[], 'self');
select pg_temp.add_group('ga@example.com', array[]::text[], 'ga');
select pg_temp.add_group('gb@example.com', array[]::text[], 'gb');
select pg_temp.add_group('lonely@example.com', array[]::text[], 'lonely');

select pg_temp.group_in('top', 'mid');
select pg_temp.group_in('mid', 'low');
select pg_temp.group_in('self', 'self');
select pg_temp.group_in('ga', 'gb');
select pg_temp.group_in('gb', 'ga');
select pg_temp.user_in('top', 'ann@example.com');
select pg_temp.user_in('mid', 'bob@example.com');
select pg_temp.user_in('low', 'carl@example.com');
select pg_temp.user_in('low', 'ann@example.com');
select pg_temp.user_in('self', 'dan@example.com');
select pg_temp.user_in('ga', 'dan@example.com');
select pg_temp.user_in('gb', 'fay@example.com');

select pg_temp.add_redirect('fwd@example.com', 'Forward',
  array['outside@elsewhere.org', 'mid@example.com', 'ann.b@example.com', 'fwd2@example.com',
        'top.alt@example.com', 'outside@elsewhere.org']);
select pg_temp.add_redirect('fwd2@example.com', 'Forward two', array[]::text[]);
