begin;

create or replace function vesk_union_array(arr1 integer[], arr2 integer[]) returns integer[] as $$
begin
  return (select array_agg(x) from (select unnest(arr1) as x union select unnest(arr2)) as s);
end;
$$ language plpgsql;

create or replace function vesk_exclude_from_array(arr integer[], exclude integer[]) returns integer[] as $$
begin
  return (select array_agg(x order by pos) from unnest(arr) with ordinality as u(x, pos)
          where not coalesce(x = any(exclude), false));
end;
$$ language plpgsql;

commit;
