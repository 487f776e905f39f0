drop function vesk_twice(bigint);
