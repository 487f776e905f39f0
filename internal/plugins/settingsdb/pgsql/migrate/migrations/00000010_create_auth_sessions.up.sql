begin;

create table auth_sessions (
    id               bigserial primary key,
    email            text                     not null,
    refresh_token    uuid                     not null,
    fingerprint      text                     not null,
    expires_in       timestamp with time zone not null,
    created_at       timestamp with time zone not null default now(),
    password_crypted text                     not null,
    is_admin         boolean                  not null default false,
    ip               text                     not null
);
create index idx_auth_sessions_email_fp on auth_sessions (email, fingerprint);
create index idx_auth_sessions_refresh_token_fp on auth_sessions (refresh_token, fingerprint);

commit;
