begin;

create table tasks (
    id         uuid        not null default generate_ulid() primary key,
    method     text        not null,
    module_id  text        not null,
    data       bytea,
    created_at timestamptz not null default now()
);
comment on column tasks.module_id is
    'the module that owns the task: mailstorage_<mail domain>, userdb_<source id> or message_queue';
create index idx_tasks__method__module_id on tasks (method, module_id);

commit;
