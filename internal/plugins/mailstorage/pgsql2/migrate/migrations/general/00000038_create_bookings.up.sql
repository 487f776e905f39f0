begin;

create table if not exists res_bookings (
  id bigserial primary key,
  created_at timestamp with time zone not null default now(),
  updated_at timestamp with time zone not null default now(),
  name text not null,
  start timestamp with time zone not null,
  finish timestamp with time zone not null,
  creator text not null,
  email_participants text[],
  group_participants text[]
);
create index if not exists res_bookings_start_creator_idx on res_bookings using brin (start, creator);

create table if not exists res_bookings_resources (
  booking_id bigint not null,
  resource_id bigint not null,
  unique (booking_id, resource_id)
);

commit;
