begin;

create or replace function vesk_exclude_from_array(arr integer[], exclude integer[]) returns integer[] as $$
begin
  return array(select x from unnest(arr) with ordinality as u(x, pos)
               where not coalesce(x = any(exclude), false) order by pos);
end;
$$ language plpgsql;

commit;
