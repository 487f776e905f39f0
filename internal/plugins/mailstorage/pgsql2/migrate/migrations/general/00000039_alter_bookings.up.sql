begin;

alter table res_bookings add column if not exists uid uuid not null default gen_random_uuid();
alter table res_bookings add column if not exists description text not null default '';

commit;
