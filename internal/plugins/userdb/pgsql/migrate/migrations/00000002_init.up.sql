begin;

create table users (
    id uuid not null primary key default generate_ulid(),
    password text not null,
    display_name text not null,
    quota bigint not null default 0,
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now()
);

create table groups (
    id uuid not null primary key default generate_ulid(),
    name text not null unique,
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now()
);

create table redirects (
    id uuid not null primary key default generate_ulid(),
    name text not null,
    destinations text[] not null default '{}',
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now()
);

-- Every address of a user, group or redirect; an address belongs to exactly one owner.
create table emails (
    email text not null primary key,
    main bool not null default false,
    user_id uuid references users (id) on delete cascade,
    group_id uuid references groups (id) on delete cascade,
    redirect_id uuid references redirects (id) on delete cascade,
    created_at timestamptz not null default now(),
    constraint emails_one_owner check (
        (user_id is not null)::int + (group_id is not null)::int + (redirect_id is not null)::int = 1)
);

create table group_member_users (
    group_id uuid not null references groups (id) on delete cascade,
    member_user_id uuid not null references users (id) on delete cascade,
    created_at timestamptz not null default now(),
    primary key (group_id, member_user_id)
);
create index idx_group_member_users__member_user_id on group_member_users (member_user_id);

create table group_member_groups (
    group_id uuid not null references groups (id) on delete cascade,
    member_group_id uuid not null references groups (id) on delete cascade,
    created_at timestamptz not null default now(),
    primary key (group_id, member_group_id)
);
create index idx_group_member_groups__member_group_id on group_member_groups (member_group_id);

commit;
