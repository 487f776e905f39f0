begin;

create table if not exists smtp_queue (
    id char(32) primary key,
    nodeid text default '',
    check_time integer default 0,
    retry_count integer default 0,
    last_try_time integer default extract(epoch from now())::integer,
    message_id text not null,
    helo text not null,
    ip text not null,
    tls boolean not null,
    recv_time integer default extract(epoch from now())::integer,
    sender_email text not null,
    rcpt_email text not null
);

create table if not exists id_rcpt_map (
    id text not null,
    rcpt text not null,
    time integer default extract(epoch from now())::integer,
    constraint id_rcpt_map_constr unique (id, rcpt)
);

create unique index if not exists id_rcpt_uniqe_idx on id_rcpt_map (id, rcpt);

create table if not exists message_payload (
    smtp_queue_id char(32) references smtp_queue (id) on delete cascade,
    data bytea not null
);

create unique index if not exists msg_pl_smtp_q_id_uniq_idx on message_payload (smtp_queue_id);

commit;
