begin;

create table if not exists "{{.prefix}}_daily_sent_msg_count" (
  internal_count integer not null,
  external_count integer not null
);
insert into "{{.prefix}}_daily_sent_msg_count" (internal_count, external_count) values (0, 0);

commit;
