begin;

drop table last_restart;

create table cluster_status (
    data jsonb not null default '{}'::jsonb
);
insert into cluster_status(data) values ('{}'::jsonb);

commit;
