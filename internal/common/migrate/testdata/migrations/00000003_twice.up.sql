create function vesk_twice(x bigint) returns bigint language sql immutable as $$ select x * 2; $$;
