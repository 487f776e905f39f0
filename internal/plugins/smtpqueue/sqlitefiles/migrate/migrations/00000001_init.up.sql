create table if not exists system (
    vacuum_time integer default (strftime('%s', 'now'))
);

create table if not exists queue (
    id text primary key,
    retry_count integer default 0,
    last_try_time integer default (strftime('%s', 'now')),
    message_id text not null,
    helo text not null,
    ip text not null,
    tls integer not null,
    recv_time integer default (strftime('%s', 'now')),
    sender_email text not null,
    rcpt_email text not null,
    file_name text not null
);

create table if not exists id_rcpt_map (
    id text not null,
    rcpt text not null,
    time integer default (strftime('%s', 'now')),
    unique (id, rcpt)
);
