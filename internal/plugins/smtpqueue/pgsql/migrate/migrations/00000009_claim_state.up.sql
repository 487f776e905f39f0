-- A claim takes due items that no claim holds. Whether a claim holds an item is kept on the
-- queue row, by a trigger on in_progress (so every writer of that table keeps it), and an index
-- over the unclaimed rows in receipt order lets a claim walk only those: items claimed and still
-- being delivered no longer lie in the walk of every later claim.
alter table smtp_queue add column if not exists claimed boolean not null default false;
update smtp_queue set claimed = true where not claimed and id in (select message_id from in_progress);

create or replace function smtp_queue_claim_mark() returns trigger language plpgsql as $$
begin
  if tg_op = 'INSERT' then
    update smtp_queue set claimed = true where id = new.message_id and not claimed;
    return new;
  end if;
  update smtp_queue set claimed = false where id = old.message_id and claimed;
  return old;
end;
$$;

drop trigger if exists in_progress_claim_mark on in_progress;
create trigger in_progress_claim_mark after insert or delete on in_progress
  for each row execute function smtp_queue_claim_mark();

create index if not exists smtp_queue_unclaimed_recv_time_idx on smtp_queue (recv_time) where not claimed;
