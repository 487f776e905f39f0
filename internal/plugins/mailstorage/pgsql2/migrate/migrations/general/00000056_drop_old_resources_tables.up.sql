begin;

drop table if exists res_bookings;
drop table if exists res_bookings_resources;
drop table if exists res_resources;

commit;
